#pragma once
// The request log of the program without a display: one line per answered
// request on standard error, in the form PHP's built-in server prints,
//   [Tue Dec 22 18:00:00 2026] 127.0.0.1:52424 [200]: GET /path?query

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "http/context.h"
#include "http/request_info.h"

namespace larkspire::shell {

// The line for one request answered at `when` (local time), without its
// line feed: the client's address and port (an IPv6 address in brackets),
// the status sent, the method and the request target as sent. Control
// bytes of the target are written as \xHH, so that a request cannot move
// the terminal's cursor or forge a line.
std::string request_line(std::time_t when, std::string_view peer_ip, std::uint16_t peer_port,
                         int status_code, std::string_view method, std::string_view target);

// Writes the line of an answered request to standard error with one
// write(2). Meant as the server component's OnAnswered.
void write_request_line(const http::TIdContext& AContext, const http::TIdHTTPRequestInfo& ARequestInfo,
                        int status_code) noexcept;

}  // namespace larkspire::shell
