#pragma once
// Which request methods the handler carries out, and its answer to the rest.

#include <string_view>

#include "http/response.h"

namespace larkspire::handler {

// What an OPTIONS answer and a 405 answer list in their Allow header.
inline constexpr std::string_view kAllowedMethods = "GET, HEAD, POST, OPTIONS";

// A method name of token syntax (RFC 9110 §5.6.2): one or more letters,
// digits or of "!#$%&'*+-.^_`|~".
bool IsMethodToken(std::string_view method);

// GET, HEAD and POST: the methods that read a document (a file, a listing,
// an icon, a redirect or an error page).
bool ReadsDocument(std::string_view method);

// A document (anything but a PHP script, which is run for every method)
// asked for with a method that does not read it: OPTIONS gets
// 204 with the methods allowed; every other method 405 with them and the
// 405 page, since nothing here changes a document.
void AnswerOtherMethod(std::string_view method, http::Response& response);

}  // namespace larkspire::handler
