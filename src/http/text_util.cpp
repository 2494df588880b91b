/*
 * Compares and trims text byte by byte by ASCII rules alone, so the locale has no influence and
 * bytes above 127 are kept as they are.
 */
#include "http/text_util.h"

#include <cstring>

namespace larkspire::http {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = ascii_lower(c);
  return lowered;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view text) {
  auto first = text.find_first_not_of(" \t");
  // Text of blanks alone ends here, since substr would throw on a start of npos.
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

std::string error_text(int error_number) {
  // Local to the call, so threads share nothing; the text is copied into the returned string.
  char buffer[256];
  // The GNU variant returns a pointer that may or may not be `buffer`.
  return ::strerror_r(error_number, buffer, sizeof buffer);
}

}  // namespace larkspire::http
