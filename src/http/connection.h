#pragma once
// Serving one accepted connection: read the request, dispatch it, write the
// response, close gracefully. Independent of how its thread is obtained.

#include <string>

#include "http/context.h"
#include "http/http_server.h"
#include "http/mime_table.h"
#include "http/request_reader.h"

namespace larkspire::http {

// What a connection needs from its server, copied when the server activates.
struct ConnectionSettings {
  const TIdMimeTable* mime_table = nullptr;
  std::string server_software;
  TIdHTTPCommandEvent on_command_get;
  TIdHTTPAnsweredEvent on_answered;
  BodyPolicy body_policy;
};

// Serves the one request of a connection and ends with a lingering close.
// Never throws: any failure ends only this connection.
void ServeConnection(TIdContext& context, const ConnectionSettings& settings) noexcept;

}  // namespace larkspire::http
