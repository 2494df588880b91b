#pragma once
// Reading one request from a byte source into the request record.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/head_reader.h"
#include "http/request.h"
#include "http/request_body.h"
#include "http/stream.h"

namespace larkspire::http {

// What is done with a request's body.
struct BodyPolicy {
  std::uint64_t max_bytes = kMaxBodyBytes;
  // Whether a body is kept in the record; a body nobody reads (one to
  // anything but a script) is read and dropped.
  bool keep = true;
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
  bool HasBuffered() const { return position_ < size_ || preloaded_taken_ < preloaded_.size(); }
  // The bytes received and not read yet that the buffer holds, and the
  // reading of `count` of them.
  std::string_view Buffered() const { return {buffer_ + position_, size_ - position_}; }
  void Skip(std::size_t count) { position_ += count; }
  // Replaces the buffer with the next bytes: the preloaded ones first, then
  // the source's; false at the end of the input.
  bool Fill();
  // Bytes read from the source before (past a head another reader read),
  // handed out before the source's.
  void Preload(std::string bytes);

 private:
  ByteSource& source_;
  char buffer_[16 * 1024];
  std::size_t size_ = 0;
  std::size_t position_ = 0;
  std::optional<StoreError> store_failure_;
  std::string preloaded_;
  std::size_t preloaded_taken_ = 0;
};

// Reads one request in two steps: the head (request line and header lines),
// then, once the caller knows whether anyone reads it, the body. Failures
// of the source itself propagate.
class RequestReader {
 public:
  RequestReader(ByteSource& source, std::uint64_t max_body_bytes);
  // Goes on after a head `head` has read (Done, kRequest or kRefused), with
  // the bytes it was given past the head's end: ReadBody reads the body
  // from those first, then from the source.
  RequestReader(ByteSource& source, const HeadReader& head, std::string past_head);
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Reads the head through a HeadReader, waiting for the source as long as
  // it is not complete, and fills `request` as HeadReader::Status says.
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
  HeadReader head_;  // of ReadHead
  bool chunked_ = false;
  std::uint64_t length_ = 0;
  int refusal_status_ = 0;
  std::string refusal_reason_;
};

// Reads one whole request, the body handled as `policy` says (for tests,
// fuzzing and benchmarks; the server reads in two steps).
ReadResult ReadRequest(ByteSource& source, Request& request, const BodyPolicy& policy = {});

}  // namespace larkspire::http
