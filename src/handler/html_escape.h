#pragma once
// HTML character references for text from outside in generated pages.

#include <string>
#include <string_view>

namespace larkspire::handler {

// Appends `text` with &, <, > and " written as &amp; &lt; &gt; &quot;.
void append_html_escaped(std::string& out, std::string_view text);
// Appends `text` with only & and " written as references (for an
// attribute value that is already percent-encoded).
void append_attribute_escaped(std::string& out, std::string_view text);

}  // namespace larkspire::handler
