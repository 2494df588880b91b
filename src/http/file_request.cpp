/*
 * Copies the range and conditional headers out of a request whatever its method, and sets a flag
 * that says whether they count.
 */
#include "http/file_request.h"

#include "platform/text.h"

namespace larkspire::http {

FileRequest FileRequestOf(const Request& request) {
  FileRequest wanted;
  wanted.conditional = request.method == "GET" || request.method == "HEAD";
  const HeaderLines& headers = request.headers;
  wanted.range = headers.Values("Range");
  wanted.if_range = headers.Values("If-Range");
  wanted.if_modified_since = headers.Values("If-Modified-Since");
  for (const auto& line : headers.Lines()) {
    if (!platform::EqualsIgnoringCase(HeaderLines::NameOf(line), "If-None-Match")) continue;
    // Testing the joined text rather than counting lines means that empty leading values add no
    // comma.
    if (!wanted.if_none_match.empty()) wanted.if_none_match += ", ";
    wanted.if_none_match += HeaderLines::ValueOf(line);
  }
  return wanted;
}

}  // namespace larkspire::http
