#pragma once
// An answer sent while its body is still being made (a script that
// flushes): the header block at once, then the body in pieces as they come.

#include <cstdint>
#include <optional>
#include <string_view>

#include "http/connection.h"
#include "http/response.h"

namespace larkspire::http {

// How a body of unknown length is framed for a client speaking
// `protocol_version`: chunks for HTTP/1.1, the close for any other.
BodyFraming StreamFraming(std::string_view protocol_version);

// The failure of a body stream held in a file that is shorter than the
// stream says.
inline constexpr std::string_view kOutputEndedEarly = "Output ended before its length";

// Sends the first `size` bytes of a body stream held in a file
// (Stream::Descriptor) with sendfile(2). Throws SocketError / PeerClosed,
// or kOutputEndedEarly when the file is shorter than that.
void SendStreamFile(Connection& connection, const Stream& stream, std::uint64_t size);

// Writes one answer in steps: Begin, any number of Send, End. The header
// block is the response's own (Response::HeaderText). Without a length
// (content_length unset) the body is framed by StreamFraming. With one,
// the header says it and the body is sent unframed, at most that many
// bytes: what comes beyond is dropped, as a proxy in front of a FastCGI
// server drops it, and a body that ends short is ended by the close,
// which follows every answer. A HEAD request gets the header alone, and
// so does a status that carries no body (1xx, 204, 304), without any
// framing line. Every step throws SocketError / PeerClosed when the
// connection fails.
class StreamedResponse {
 public:
  StreamedResponse(Connection& connection, std::string_view protocol_version, bool head_request);
  StreamedResponse(const StreamedResponse&) = delete;
  StreamedResponse& operator=(const StreamedResponse&) = delete;

  // Writes the header block of `response`, then the body it holds so far
  // (text, or its body stream; from its file with sendfile(2)), which is
  // released.
  void Begin(Response& response);
  // The next piece of the body; nothing for an empty one.
  void Send(std::string_view bytes);
  // Ends the body (the last chunk, when chunked).
  void End();
  // With a length: the bytes of the body the header announced that have
  // not been sent; 0 without one.
  std::uint64_t Missing() const { return length_ ? *length_ - sent_ : 0; }

 private:
  void SendHeld(const std::string& header, Response& response);
  // What of `bytes` still fits the announced length (all without one).
  std::string_view Fitting(std::string_view bytes);

  Connection& connection_;
  BodyFraming framing_;
  const bool head_request_;
  // Begin found a status and a method that carry a body.
  bool body_ = false;
  // The length the header announced, and the body's bytes sent of it.
  std::optional<std::uint64_t> length_;
  std::uint64_t sent_ = 0;
};

}  // namespace larkspire::http
