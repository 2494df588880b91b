#pragma once
// Serving one accepted connection: read the request, let the handler
// answer it, write the answer, close gracefully. Independent of how its
// thread is obtained; what would only wait for the client once the answer
// is complete is left to the caller.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http/connection.h"
#include "http/head_reader.h"
#include "http/pending_answer.h"
#include "http/request.h"
#include "http/request_reader.h"
#include "http/response.h"
#include "http/server.h"

namespace larkspire::http {

// What a session needs from its server, copied when the server activates.
struct SessionSettings {
  std::string server_software;
  Planner planner;
  AnsweredCallback on_answered;
  std::uint64_t max_body_bytes = kMaxBodyBytes;
  std::chrono::milliseconds header_timeout = kHeaderTimeout;
};

// What is left of a session once the rest would only wait for the client:
// the writing of a complete answer the socket has not taken whole, then the
// close, lingering or not.
struct SessionRest {
  Request request;  // the one answered (its body dropped)
  Response response{std::string()};
  std::optional<PendingAnswer> answer;  // of `response`; none: only a lingering close is left
  bool input_left_over = false;         // bytes after the request were read
  bool told = true;                     // on_answered hears of it (not of a refused framing)
};

// Serves the one request of a connection whose head `head` has read (Done),
// with the bytes it was given past the head's end, as far as it can
// without waiting for the client to take the answer: plans it, reads its
// body, answers (a refused head or body with its refusal's answer).
// Returns null when the connection is done and is to be closed; else what
// is left of it (with the answer pending, AnswerWritten once it is out;
// without, a lingering close). Never throws: any failure ends only this
// connection (null).
std::unique_ptr<SessionRest> ServeSession(Connection& connection, HeadReader& head,
                                          std::string past_head,
                                          const SessionSettings& settings) noexcept;

// Once a rest's answer is out: tells on_answered; true when the connection
// is to end with a lingering close (the client sent more than was read).
bool AnswerWritten(const Connection& connection, const SessionRest& rest,
                   const SessionSettings& settings) noexcept;

}  // namespace larkspire::http
