#include "php/header_mapping.h"

#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/dates.h"

namespace larkspire::php {
namespace {

constexpr std::string_view kSetCookie = "Set-Cookie: ";
constexpr std::string_view kStatusLinePrefix = "HTTP/1.";

void take_cookies(const http::TIdHeaderList& lines, http::TIdCookies& cookies) {
  for (const std::string& line : lines.Lines()) {
    if (line.starts_with(kSetCookie)) {
      cookies.AddServerCookie(std::string_view(line).substr(kSetCookie.size()));
    }
  }
}

// Sets `field` from the first line named `name`, when there is one.
void take_date(const http::TIdHeaderList& lines, std::string_view name, http::TDateTime& field) {
  if (lines.IndexOfName(name)) field = http::ParseInternetDate(lines.Values(name));
}

// The code of a status line "HTTP/1.x CODE ...": none when the line has no
// blank; 200 when the text after the blank is not a number.
std::optional<int> status_code_of(std::string_view line) {
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  std::string_view code = line.substr(blank + 1);
  code = code.substr(0, code.find(' '));
  int value = 0;
  const auto [end, error] = std::from_chars(code.data(), code.data() + code.size(), value);
  if (code.empty() || error != std::errc() || end != code.data() + code.size()) return 200;
  return value;
}

void take_status_lines(http::TIdHeaderList& lines, http::TIdHTTPResponseInfo& response) {
  for (std::size_t i = lines.Count(); i-- > 0;) {
    const std::string& line = lines[i];
    if (!line.starts_with(kStatusLinePrefix)) continue;
    if (const std::optional<int> code = status_code_of(line)) response.SetStatusCode(*code);
    lines.Delete(i);
  }
}

}  // namespace

void MapScriptHeaders(http::TIdHTTPResponseInfo& response) {
  http::TIdHeaderList& lines = response.HeaderLines;
  take_cookies(lines, response.OutCookies);

  response.Location = lines.Values("Location");
  if (!response.Location.empty()) response.SetStatusCode(302);
  response.Pragma = lines.Values("Pragma");
  take_date(lines, "Date", response.Date);
  take_date(lines, "Expires", response.Expires);
  take_date(lines, "LastModified", response.LastModified);

  if (const std::optional<std::size_t> index = lines.IndexOfName("Content-type")) {
    response.ContentType = lines.Values("Content-type");
    lines.Delete(*index);
  }
  take_status_lines(lines, response);
  response.CustomHeaders = lines;
}

}  // namespace larkspire::php
