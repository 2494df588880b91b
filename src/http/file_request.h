#pragma once
// What a request asks of a file answer beyond the file itself: a part of
// it, or an answer only when it has changed.

#include <string>

#include "http/request.h"

namespace larkspire::http {

struct FileRequest {
  // GET or HEAD: the only methods for which the conditional headers and
  // Range count (RFC 9110 §13.2.1, §14.2); for any other, the whole file.
  bool conditional = false;
  std::string range;
  std::string if_range;
  std::string if_none_match;  // every If-None-Match line, joined as one list
  std::string if_modified_since;
};

FileRequest FileRequestOf(const Request& request);

}  // namespace larkspire::http
