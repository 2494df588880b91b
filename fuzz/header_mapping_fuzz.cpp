// The mapping of a script's header lines onto the response: any lines (one
// per input line) give a response whose header block can be written, with
// the status lines and the first Content-type line taken out of the custom
// headers and every Set-Cookie line turned into a cookie.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "http/mime_types.h"
#include "http/response.h"
#include "php/header_mapping.h"

namespace {

bool IsStatusLine(std::string_view line) { return line.starts_with("HTTP/1."); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  larkspire::http::Response response("Larkspire");
  std::size_t status_lines = 0;
  std::size_t lines = 0;
  while (!text.empty()) {
    std::string_view line = text.substr(0, text.find('\n'));
    text.remove_prefix(std::min(text.size(), line.size() + 1));
    if (IsStatusLine(line)) ++status_lines;
    response.script_lines.Add(std::string(line));
    ++lines;
  }
  bool had_content_type = response.script_lines.IndexOfName("Content-type").has_value();
  std::string content_type = response.script_lines.Values("Content-type");

  larkspire::php::MapScriptHeaders(response);

  for (const std::string& line : response.extra_headers.Lines()) {
    FUZZ_CHECK(!IsStatusLine(line));
  }
  // A status line's name begins with "HTTP/1.", so it is never the
  // Content-type line: both removals count separately.
  std::size_t removed = status_lines + (had_content_type ? 1 : 0);
  FUZZ_CHECK(response.extra_headers.Count() == lines - removed);
  if (had_content_type) FUZZ_CHECK(response.content_type == content_type);
  FUZZ_CHECK(!response.Reason().empty());
  std::string header = response.HeaderText();
  FUZZ_CHECK(header.starts_with("HTTP/1.1 "));
  FUZZ_CHECK(header.ends_with("\r\n\r\n"));
  return 0;
}
