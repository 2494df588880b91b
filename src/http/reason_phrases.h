#pragma once

#include <string_view>

namespace larkspire::http {

// The reason phrase of a status code: the table's own text, else the
// phrase the code is registered with, else "Unknown Response Code".
std::string_view ReasonPhrase(int status_code);

}  // namespace larkspire::http
