#include "php/header_mapping.h"

#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/dates.h"
#include "platform/text.h"

namespace larkspire::php {
namespace {

constexpr std::string_view kStatusLinePrefix = "HTTP/1.";

// The code of a status line "HTTP/1.x CODE ...": none when the line has no
// blank; 200 when the text after the blank is not a number.
std::optional<int> StatusCodeOf(std::string_view line) {
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  std::string_view code = line.substr(blank + 1);
  code = code.substr(0, code.find(' '));
  int value = 0;
  const auto [end, error] = std::from_chars(code.data(), code.data() + code.size(), value);
  if (code.empty() || error != std::errc() || end != code.data() + code.size()) return 200;
  return value;
}

// A line that is empty, blank, nameless or broken would end the header
// block early, or go out as a line that is no header: it is dropped, as
// other servers do. Status lines are no header lines; they are taken later.
void DropUnwritableLines(http::HeaderLines& lines) {
  for (std::size_t i = lines.Count(); i-- > 0;) {
    const std::string& line = lines[i];
    if (!line.starts_with(kStatusLinePrefix) && !http::HeaderLines::IsWritable(line)) {
      lines.Delete(i);
    }
  }
}

void TakeStatusLines(http::HeaderLines& lines, http::Response& response) {
  for (std::size_t i = lines.Count(); i-- > 0;) {
    const std::string& line = lines[i];
    if (!line.starts_with(kStatusLinePrefix)) continue;
    if (const std::optional<int> code = StatusCodeOf(line)) response.SetStatus(*code);
    lines.Delete(i);
  }
}

}  // namespace

std::optional<std::int64_t> ScriptContentLength(const http::HeaderLines& lines) {
  std::optional<std::int64_t> length;
  for (const std::string& line : lines.Lines()) {
    if (!platform::EqualsIgnoringCase(http::HeaderLines::NameOf(line), "Content-Length")) continue;
    const std::string_view text = platform::TrimBlanks(http::HeaderLines::ValueOf(line));
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || text.front() == '-' || error != std::errc() ||
        end != text.data() + text.size() || (length && *length != value)) {
      return std::nullopt;
    }
    length = value;
  }
  return length;
}

void MapScriptHeaders(http::Response& response) {
  http::HeaderLines& lines = response.script_lines;
  DropUnwritableLines(lines);
  if (!lines.Values("Location").empty()) response.SetStatus(302);
  // A "LastModified" line (that spelling) also gives the answer its
  // Last-Modified date, when its value reads as one.
  if (lines.IndexOfName("LastModified")) {
    response.last_modified = http::ParseInternetDate(lines.Values("LastModified"));
  }
  if (const std::optional<std::size_t> index = lines.IndexOfName("Content-type")) {
    response.content_type = lines.Values("Content-type");
    lines.Delete(*index);
  }
  TakeStatusLines(lines, response);
  // Every other line goes out once, as the script sent it.
  response.extra_headers = std::move(lines);
  lines.Clear();
}

}  // namespace larkspire::php
