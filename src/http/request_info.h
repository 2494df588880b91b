#pragma once
// The request record, filled by the server component from what the client sent.

#include <cstdint>
#include <memory>
#include <string>

#include "http/header_list.h"
#include "http/stream.h"

namespace larkspire::http {

class TIdHTTPRequestInfo {
 public:
  std::string Method;           // upper case
  std::string URI;              // the request target exactly as sent
  std::string Path;             // URL-decoded path, begins with "/", no query
  std::string QueryText;        // raw text after "?"
  std::string ParamsText;       // form body and query joined by "&" (see the reader)
  // The body at position 0, held once (in memory, or in a temporary file
  // when large); none without a body or when nobody reads it.
  std::unique_ptr<TStream> Body;
  std::string ProtocolVersion;  // e.g. "HTTP/1.1"
  std::string Host;             // Host header as sent, or the host of an absolute URI
  std::string ContentType;
  std::int64_t ContentLength = -1;  // -1 when absent
  std::string AuthUser;
  std::string AuthPassword;
  std::string PeerAddress;      // the client's IPv4 address
  std::uint16_t PeerPort = 0;
  TIdHeaderList HeaderLines;    // every header line, in order
};

}  // namespace larkspire::http
