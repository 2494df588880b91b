#include "http/file_request.h"

#include "platform/text.h"

namespace larkspire::http {

FileRequest file_request_of(const TIdHTTPRequestInfo& request) {
  FileRequest wanted;
  wanted.conditional = request.Method == "GET" || request.Method == "HEAD";
  const TIdHeaderList& headers = request.HeaderLines;
  wanted.range = headers.Values("Range");
  wanted.if_range = headers.Values("If-Range");
  wanted.if_modified_since = headers.Values("If-Modified-Since");
  for (const auto& line : headers.Lines()) {
    if (!platform::iequals(TIdHeaderList::NameOf(line), "If-None-Match")) continue;
    if (!wanted.if_none_match.empty()) wanted.if_none_match += ", ";
    wanted.if_none_match += TIdHeaderList::ValueOf(line);
  }
  return wanted;
}

}  // namespace larkspire::http
