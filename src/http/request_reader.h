#pragma once
// Reading one request from a byte source into the request record.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/request_body.h"
#include "http/stream.h"

namespace larkspire::http {

// Longest line (request line or header line, folded lines joined) accepted.
inline constexpr std::size_t kMaxLineLength = 16 * 1024;
// Most header lines accepted in one request (folded lines count once).
inline constexpr std::size_t kMaxHeaderLines = 1000;

// Longest request body accepted (a Content-Length over it, or a chunked
// body growing beyond it, is answered 413).
inline constexpr std::uint64_t kMaxBodyBytes = std::uint64_t{1} << 30;

// What is done with a request's body.
struct BodyPolicy {
  std::uint64_t max_bytes = kMaxBodyBytes;
  // Whether a body is kept in the record; a body nobody reads (one to
  // anything but a script) is read and dropped.
  bool keep = true;
};

enum class ReadStatus {
  kRequest,   // the record is filled
  kRejected,  // malformed or cut short: the connection is closed without a response
  kTooLarge,  // the body is over the limit: answered 413, the rest left unread
  kRefused,   // framing HTTP forbids: answered with the reader's RefusalStatus, then closed
  // The request line is over kMaxLineLength: answered 414, the rest left
  // unread (of the record, only the method is filled).
  kUriTooLong,
  // A header line is over kMaxLineLength, or there are more than
  // kMaxHeaderLines: answered 431 (the request line's fields are filled).
  kHeaderTooLarge,
};

struct ReadResult {
  ReadStatus status = ReadStatus::kRejected;
  // The source had already handed out bytes beyond the end of the request
  // (a client sending more after it).
  bool input_left_over = false;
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

// Lines and byte counts over a source, with a read-ahead buffer (the
// reader's own; declared here so that a reader holds it in place).
class BufferedInput {
 public:
  explicit BufferedInput(ByteSource& source) : source_(source) {}

  // One line without its CR LF (or bare LF). Rejects input that ends
  // before the line does; a line longer than kMaxLineLength stops the
  // reading too, and is told apart (the reader's callers answer it).
  std::string ReadLine();
  // Exactly `count` bytes written to `out`, or dropped when it is none;
  // rejects input that ends early. Once `out` fails to store them
  // (StoreError), they are dropped, in this and every later call, and the
  // failure is kept.
  void ReadExact(std::uint64_t count, Stream* out);
  const std::optional<StoreError>& StoreFailure() const { return store_failure_; }
  void Send(std::string_view bytes) { source_.Send(bytes); }
  // Bytes received but not read yet.
  bool HasBuffered() const { return position_ < size_; }

 private:
  bool Fill();

  ByteSource& source_;
  char buffer_[16 * 1024];
  std::size_t size_ = 0;
  std::size_t position_ = 0;
  std::optional<StoreError> store_failure_;
};

// Reads one request in two steps: the head (request line and header lines),
// then, once the caller knows whether anyone reads it, the body. Failures
// of the source itself propagate.
class RequestReader {
 public:
  RequestReader(ByteSource& source, std::uint64_t max_body_bytes);
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Fills every field of `request` but the body, peer_address and peer_port,
  // and checks how the body is framed: kRejected for a malformed head or
  // framing, kTooLarge for a Content-Length over the limit, kRefused for a
  // protocol version other than HTTP/1.0 and HTTP/1.1 (505; 400 when it is
  // not a version at all) or a Host line twice, or missing from HTTP/1.1
  // (400), kUriTooLong and kHeaderTooLarge for a head over its limits.
  ReadStatus ReadHead(Request& request);
  // The status a kRefused request is answered with, and for a body that
  // could not be stored (507 when the disk is full, else 500; the rest of
  // the body is read past), the failure's text; empty for the others.
  int RefusalStatus() const { return refusal_status_; }
  const std::string& RefusalReason() const { return refusal_reason_; }
  // Whether the head announced a body (a Content-Length above 0, or chunked).
  bool BodyAnnounced() const { return chunked_ || length_ > 0; }
  // Reads the body of the request whose head was read (answering
  // "Expect: 100-continue" first): held once in `body` when `keep` (in
  // memory up to a megabyte, beyond in a temporary file), else dropped;
  // kRefused when it could not be stored.
  ReadResult ReadBody(Request& request, bool keep);

 private:
  BufferedInput input_;
  std::uint64_t max_body_bytes_;
  bool chunked_ = false;
  std::uint64_t length_ = 0;
  int refusal_status_ = 0;
  std::string refusal_reason_;
};

// Reads one whole request, the body handled as `policy` says (for tests,
// fuzzing and benchmarks; the server reads in two steps).
ReadResult ReadRequest(ByteSource& source, Request& request, const BodyPolicy& policy = {});

// The request path decoded: "%" and two hexadecimal digits give that byte,
// a "%" without them is dropped with the two characters after it, "+"
// stays, and a trailing part from the first ";" on stays as sent.
std::string DecodeRequestPath(std::string_view raw_path);

}  // namespace larkspire::http
