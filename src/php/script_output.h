#pragma once
// Where a script's output goes, and whether its client still waits for it.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/connection.h"
#include "http/request.h"
#include "http/response.h"
#include "http/streamed_response.h"

namespace larkspire::php {

// While a script writes, how long at most between two questions to the
// system whether its client has gone.
inline constexpr std::chrono::milliseconds kClientCheckInterval{100};

// The text a script's output that cannot be stored fails with, before the
// system's own ("No space left on device").
inline constexpr std::string_view kOutputStoreFailure = "Cannot store the script's output.";

// A script's output for one request. Until the script flushes, the output
// is held as the response's body stream (in memory up to 1 MiB, beyond in
// an unlinked temporary file) and the session sends it with its length once
// the script has ended. The first flush sends the header and what is held,
// and from then on every write goes out at once: with the Content-Length
// the script set, if it set one (no more bytes than that go out, and an
// answer that ends short ends with the close, as behind a FastCGI proxy),
// else chunked for an HTTP/1.1 client, ended by the close for HTTP/1.0.
//
// A client that has gone is noticed when a send fails, at every flush, and
// at least every kClientCheckInterval of writing (the connection's
// PeerGone); output that cannot be stored counts the same, since its
// answer can only be an error. Write and Flush then return false, and the
// caller handles the script as aborted by its client.
class ScriptOutput {
 public:
  // Makes `response`'s body stream, which holds the output until a flush.
  // `streaming_begins` (may be empty) is called as the first flush starts
  // sending the answer.
  ScriptOutput(http::Connection& connection, const http::Request& request, http::Response& response,
               std::function<void()> streaming_begins = {});
  ScriptOutput(const ScriptOutput&) = delete;
  ScriptOutput& operator=(const ScriptOutput&) = delete;

  // Takes the next bytes of the script's output; false when nobody wants
  // them any more.
  bool Write(std::string_view bytes);
  // The script flushed, its headers sent as lines (script_lines): the first
  // flush maps them onto the response and starts sending it. False when
  // nobody wants the output any more.
  bool Flush();
  // Once the script has ended: a held answer gets its header lines mapped
  // (the session sends it); a streamed one is ended and marked written.
  // Throws PeerClosed when the client has gone (the connection then closes
  // without an answer), and the storage failure when the output could not
  // be stored (answered 500; the failure was written to standard error
  // when it happened).
  void Finish();

 private:
  enum class State { kHeld, kStreaming, kClientGone, kNotStored };

  // Asks the connection when `force`, or when the last question is
  // kClientCheckInterval old.
  bool ClientGone(bool force);
  void Stop(State state);

  http::Connection& connection_;
  const http::Request& request_;
  http::Response& response_;
  State state_ = State::kHeld;
  std::optional<http::StreamedResponse> stream_;
  std::function<void()> streaming_begins_;
  std::string store_failure_;
  std::chrono::steady_clock::time_point next_check_;
};

}  // namespace larkspire::php
