#pragma once
// Serving one accepted connection: read the request, let the handler
// answer it, write the answer, close gracefully. Independent of how its
// thread is obtained.

#include <cstdint>
#include <string>

#include "http/connection.h"
#include "http/request_reader.h"
#include "http/response.h"
#include "http/server.h"

namespace larkspire::http {

// What a session needs from its server, copied when the server activates.
struct SessionSettings {
  std::string server_software;
  Handler handler;
  AnsweredCallback on_answered;
  BodyFilter keeps_body;
  std::uint64_t max_body_bytes = kMaxBodyBytes;
};

// Serves the one request of a connection and ends with a lingering close.
// Never throws: any failure ends only this connection.
void ServeSession(Connection& connection, const SessionSettings& settings) noexcept;

// Writes `response` whole: the header block, then the body (none for
// HEAD): from memory with the header in one gathering call, or a file (or
// a body stream held in one) with sendfile(2); nothing when the handler
// has written the answer itself. Throws SocketError when the connection fails, and
// "File "%s" not found" / "File "%s" ended before its length" when a
// file body has gone or shrunk once the header is out (the connection must
// then end rather than look complete).
void WriteResponse(Connection& connection, Response& response, bool head_request);

}  // namespace larkspire::http
