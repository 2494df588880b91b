// The mapping of a script's header lines onto the response: any lines (one
// per input line) give a response whose header block can be written, with
// the status lines, the lines that are no header lines and the first
// Content-type line taken out of the custom headers, and a header block
// that ends once, at its end, whatever the lines held.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "http/mime_types.h"
#include "http/response.h"
#include "php/header_mapping.h"
#include "platform/text.h"

namespace {

bool IsStatusLine(std::string_view line) { return line.starts_with("HTTP/1."); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  larkspire::http::Response response("Larkspire");
  std::size_t status_lines = 0;
  std::size_t dropped = 0;
  std::size_t lines = 0;
  bool had_content_type = false;
  std::string content_type;
  while (!text.empty()) {
    std::string_view line = text.substr(0, text.find('\n'));
    text.remove_prefix(std::min(text.size(), line.size() + 1));
    if (IsStatusLine(line)) {
      ++status_lines;
    } else if (!larkspire::http::HeaderLines::IsWritable(line)) {
      ++dropped;
    } else if (!had_content_type && larkspire::platform::EqualsIgnoringCase(
                                        larkspire::http::HeaderLines::NameOf(line), "Content-type")) {
      had_content_type = true;
      content_type = std::string(larkspire::http::HeaderLines::ValueOf(line));
    }
    response.script_lines.Add(std::string(line));
    ++lines;
  }

  larkspire::php::MapScriptHeaders(response);

  for (const std::string& line : response.extra_headers.Lines()) {
    FUZZ_CHECK(!IsStatusLine(line));
  }
  // A status line's name begins with "HTTP/1.", so it is never the
  // Content-type line, nor one dropped: the removals count separately.
  std::size_t removed = status_lines + dropped + (had_content_type ? 1 : 0);
  FUZZ_CHECK(response.extra_headers.Count() == lines - removed);
  if (had_content_type) FUZZ_CHECK(response.content_type == content_type);
  FUZZ_CHECK(!response.Reason().empty());
  std::string header = response.HeaderText();
  FUZZ_CHECK(header.starts_with("HTTP/1.1 "));
  FUZZ_CHECK(header.ends_with("\r\n\r\n"));
  // One block: it ends only at its end, and every line in it is whole.
  FUZZ_CHECK(header.find("\r\n\r\n") == header.size() - 4);
  std::size_t line_start = 0;
  for (std::size_t end = header.find("\r\n"); end < header.size() - 2;
       end = header.find("\r\n", line_start)) {
    const std::string_view line(header.data() + line_start, end - line_start);
    FUZZ_CHECK(line.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos);
    if (line_start > 0) FUZZ_CHECK(larkspire::http::HeaderLines::IsWritable(line));
    line_start = end + 2;
  }
  return 0;
}
