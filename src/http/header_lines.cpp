/*
 * Keeps header lines as raw text in the order they were added and splits name from value at each
 * lookup. Searches go through NameOf and compare without regard to case; Values stops at the first
 * match, while Joined walks the whole list.
 */
#include "http/header_lines.h"

#include "platform/text.h"

namespace larkspire::http {

std::string_view HeaderLines::NameOf(std::string_view line) {
  return line.substr(0, line.find(':'));
}

std::string_view HeaderLines::ValueOf(std::string_view line) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  return platform::TrimBlanks(line.substr(colon + 1));
}

bool HeaderLines::IsWritable(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  // Read as unsigned, bytes above 0x7F pass; as signed char they would be negative and fail the
  // first test.
  for (unsigned char c : line.substr(0, colon)) {
    if (c <= ' ' || c == 0x7F) return false;
  }
  // The explicit length 3 keeps the NUL in the set, where a plain literal would end before it.
  return line.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void HeaderLines::Delete(std::size_t index) {
  if (index < lines_.size()) lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(index));
}

std::optional<std::size_t> HeaderLines::IndexOfName(std::string_view name) const {
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (platform::EqualsIgnoringCase(NameOf(lines_[i]), name)) return i;
  }
  return std::nullopt;
}

std::string HeaderLines::Values(std::string_view name) const {
  auto index = IndexOfName(name);
  return index ? std::string(ValueOf(lines_[*index])) : std::string();
}

std::string HeaderLines::Joined(std::string_view name) const {
  const std::string_view separator = platform::EqualsIgnoringCase(name, "Cookie") ? "; " : ", ";
  std::string joined;
  bool first = true;
  for (const std::string& line : lines_) {
    if (!platform::EqualsIgnoringCase(NameOf(line), name)) continue;
    // The flag, unlike a test for empty text, keeps the separator after an empty first value.
    if (!first) joined.append(separator);
    joined.append(ValueOf(line));
    first = false;
  }
  return joined;
}

}  // namespace larkspire::http
