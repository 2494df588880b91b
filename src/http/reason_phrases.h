#pragma once

#include <string_view>

namespace larkspire::http {

// The reason phrase of a status code; "Unknown Response Code" for codes
// the table lacks.
std::string_view ReasonPhrase(int status_code);

}  // namespace larkspire::http
