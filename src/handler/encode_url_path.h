#pragma once
// Percent-encoding of URL paths for redirects and listing links.

#include <string>
#include <string_view>

namespace larkspire::handler {

// Byte by byte: "%" and two upper-case hexadecimal digits for each of
// * # % < > + space [ ] ? ; \ for bytes below 0x20 and for bytes from 0x80 on;
// every other byte unchanged ("/", "&", quotation mark, apostrophe and 0x7F
// among them).
std::string EncodeUrlPath(std::string_view text);
// The same, appended to `out`.
void AppendEncodedUrlPath(std::string& out, std::string_view text);

}  // namespace larkspire::handler
