#pragma once
// HTML character references for text from outside in generated pages.

#include <string>
#include <string_view>

namespace larkspire::handler {

// Appends `text` with &, <, > and " written as &amp; &lt; &gt; &quot;.
void AppendHtmlEscaped(std::string& out, std::string_view text);
// Appends `text` with only & and " written as references (for an
// attribute value that is already percent-encoded).
void AppendAttributeEscaped(std::string& out, std::string_view text);

}  // namespace larkspire::handler
