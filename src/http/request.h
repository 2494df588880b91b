#pragma once
// The request record, filled by the server from what the client sent.

#include <cstdint>
#include <memory>
#include <string>

#include "http/header_lines.h"
#include "http/stream.h"

namespace larkspire::http {

struct Request {
  std::string method;  // upper case
  std::string uri;     // the request target exactly as sent
  std::string path;    // URL-decoded path, begins with "/", no query
  std::string query;   // raw text after "?"
  // The body at position 0, held once (in memory, or in a temporary file
  // when large); none without a body or when nobody reads it.
  std::unique_ptr<Stream> body;
  std::string protocol_version;  // e.g. "HTTP/1.1"
  std::string host;              // Host header as sent, or the host of an absolute URI
  std::string content_type;
  std::int64_t content_length = -1;  // -1 when absent
  // From Basic credentials ("user:password" in base64); empty otherwise.
  std::string auth_user;
  std::string auth_password;
  // The request carried Basic credentials that decode to a user and a
  // password (which may both be empty).
  bool basic_credentials = false;
  std::string peer_address;  // the client's address (IPv6 without brackets)
  std::uint16_t peer_port = 0;
  HeaderLines headers;  // every header line, in order
};

}  // namespace larkspire::http
