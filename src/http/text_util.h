#pragma once
// Small 8-bit text helpers shared by the HTTP units.

#include <string>
#include <string_view>

namespace larkspire::http {

char ascii_lower(char c);
std::string ascii_lower(std::string_view text);
bool iequals(std::string_view a, std::string_view b);
// Without leading and trailing blanks (spaces and tabs).
std::string_view trim_blanks(std::string_view text);
// The text of the system's error number (thread-safe strerror).
std::string error_text(int error_number);

}  // namespace larkspire::http
