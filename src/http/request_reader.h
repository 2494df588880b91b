#pragma once
// Reading one request from a byte source into the request record.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "http/request_info.h"

namespace larkspire::http {

// Longest line (request line or header line, folded lines joined) accepted.
inline constexpr std::size_t kMaxLineLength = 16 * 1024;
// Most header lines accepted in one request (folded lines count once).
inline constexpr std::size_t kMaxHeaderLines = 1000;

// Longest request body accepted (a Content-Length over it, or a chunked
// body growing beyond it, is answered 413).
inline constexpr std::uint64_t kMaxBodyBytes = std::uint64_t{1} << 30;

// What is done with request bodies.
struct BodyPolicy {
  std::uint64_t max_bytes = kMaxBodyBytes;
  // Whether the body of this request (every field but the body filled) is
  // kept: a body nobody reads (one to anything but a script) is read and
  // dropped. Unset: every body is kept.
  std::function<bool(const TIdHTTPRequestInfo&)> keep;
};

enum class ReadResult {
  kRequest,   // the record is filled
  kRejected,  // malformed or cut short: the connection is closed without a response
  kTooLarge,  // the body is over the limit: answered 413, the rest left unread
};

// Where the request's bytes come from, and where an interim answer such as
// "100 Continue" goes.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `size` bytes; 0 at the end of the input. May throw on failure.
  virtual std::size_t Receive(char* buffer, std::size_t size) = 0;
  virtual void Send(std::string_view bytes) = 0;
};

// A source over bytes held in memory, handing them out in pieces of at most
// `piece` bytes (for tests, fuzzing and benchmarks).
class StringByteSource final : public ByteSource {
 public:
  explicit StringByteSource(std::string_view input, std::size_t piece = 65536)
      : input_(input), piece_(piece == 0 ? 1 : piece) {}
  std::size_t Receive(char* buffer, std::size_t size) override;
  void Send(std::string_view bytes) override { sent_.append(bytes); }
  const std::string& Sent() const { return sent_; }

 private:
  std::string_view input_;
  std::size_t piece_;
  std::string sent_;
};

// Reads one request and fills `request` (all but PeerAddress and PeerPort).
// False when the request is malformed or the input ends early: the
// connection is then closed without a response. Failures of the source
// itself propagate.
bool ReadRequest(ByteSource& source, TIdHTTPRequestInfo& request);

// As above; `input_left_over` tells whether the source had already handed
// out bytes beyond the end of the request (a client sending more after it).
bool ReadRequest(ByteSource& source, TIdHTTPRequestInfo& request, bool& input_left_over);

// As above, with the body handled as `policy` says. The body, when kept,
// is held once (Body: in memory up to a megabyte, beyond in a temporary
// file); form fields join ParamsText when it is in memory.
ReadResult ReadRequest(ByteSource& source, TIdHTTPRequestInfo& request, bool& input_left_over,
                       const BodyPolicy& policy);

// The request path decoded: "%" and two hexadecimal digits give that byte,
// a "%" without them is dropped with the two characters after it, "+"
// stays, and a trailing part from the first ";" on stays as sent.
std::string DecodeRequestPath(std::string_view raw_path);

}  // namespace larkspire::http
