#pragma once
// Reading a request's head (request line and header lines) from bytes as
// they arrive: the reader takes whatever piece has come, keeps its state
// between pieces, and tells once the head is complete, or what is wrong
// with it. The blocking reader (request_reader.h) and the listener's event
// loop, which reads heads without a thread, both read heads through it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "http/response.h"

namespace larkspire::http {

// Longest line (request line or header line, folded lines joined) accepted.
inline constexpr std::size_t kMaxLineLength = 16 * 1024;
// Most header lines accepted in one request (folded lines count once).
inline constexpr std::size_t kMaxHeaderLines = 1000;
// Most bytes of a whole head (every line with its line ending, and the
// empty lines before the request line); a larger head is answered like an
// over-long header line.
inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;

// Longest request body accepted (a Content-Length over it, or a chunked
// body growing beyond it, is answered 413).
inline constexpr std::uint64_t kMaxBodyBytes = std::uint64_t{1} << 30;

enum class ReadStatus {
  kRequest,   // the record is filled
  kRejected,  // malformed or cut short: the connection is closed without a response
  kTooLarge,  // the body is over the limit: answered 413, the rest left unread
  kRefused,   // framing HTTP forbids: answered with the reader's RefusalStatus, then closed
  // The request line is over kMaxLineLength: answered 414, the rest left
  // unread (of the record, only the method is filled).
  kUriTooLong,
  // A header line is over kMaxLineLength, there are more than
  // kMaxHeaderLines, or the head is over kMaxHeadBytes: answered 431 (the
  // request line's fields are filled).
  kHeaderTooLarge,
};

class HeadReader {
 public:
  explicit HeadReader(std::uint64_t max_body_bytes = kMaxBodyBytes);
  HeadReader(const HeadReader&) = delete;
  HeadReader& operator=(const HeadReader&) = delete;

  // Reads on from the bytes that have arrived since the last call; returns
  // how many of them it took: all of them while the head goes on, up to its
  // end (or to where it went wrong) once Done. Not called once Done.
  std::size_t Feed(std::string_view bytes);
  // The input has ended: a head not yet complete is rejected.
  void EndOfInput();

  bool Done() const { return status_.has_value(); }
  // Once Done: kRequest with every field of the record but the body,
  // peer_address and peer_port filled, and the body's framing checked;
  // kRejected for a malformed head or framing, or input that ended before
  // the head did; kTooLarge for a Content-Length over the limit; kRefused
  // for a protocol version other than HTTP/1.0 and HTTP/1.1 (505; 400 when
  // it is not a version at all) or a Host line twice, or missing from
  // HTTP/1.1 (400); kUriTooLong and kHeaderTooLarge for a head over its
  // limits.
  ReadStatus Status() const { return status_.value_or(ReadStatus::kRejected); }
  // The record read so far (the caller may move it out once Done).
  Request& Parsed() { return request_; }
  // The status a kRefused head is answered with.
  int RefusalStatus() const { return refusal_status_; }
  // How the body is framed (of a kRequest head).
  bool Chunked() const { return chunked_; }
  std::uint64_t Length() const { return length_; }
  bool BodyAnnounced() const { return chunked_ || length_ > 0; }
  std::uint64_t MaxBodyBytes() const { return max_body_bytes_; }

 private:
  // One whole line, without its line ending.
  void TakeLine(std::string line);
  void TakeRequestLine(std::string line);
  void TakeHeaderLine(std::string line);
  // The empty line has come: the head is checked and the record filled.
  void Complete();
  // The line under way is over the limit.
  void LineTooLong();

  std::uint64_t max_body_bytes_;
  std::optional<ReadStatus> status_;
  Request request_;
  std::string line_;  // the line under way, as it came
  std::size_t head_bytes_ = 0;
  int empty_lines_skipped_ = 0;
  bool request_line_read_ = false;
  std::vector<std::string> header_lines_;  // folded lines joined
  bool chunked_ = false;
  std::uint64_t length_ = 0;
  int refusal_status_ = 0;
};

// The answer to a request refused for its head, its framing or its body:
// 413 for kTooLarge, RefusalStatus's page for kRefused (400, 505, 500, 507),
// 414 and 431 for kUriTooLong and kHeaderTooLarge; none for kRejected and
// kRequest (a rejected request is closed without an answer).
std::optional<Response> RefusalAnswer(ReadStatus status, int refusal_status,
                                      std::string server_software);

// What one look at a connection's socket found of its head (a worker
// process's own connection, before it decides whether to wait for it).
struct ArrivedHead {
  enum class State {
    kComplete,   // `request` is filled (but for its peer), `bytes` holds what came after the head
    kNeedsMore,  // `bytes` holds every byte read so far (for Server::Adopt)
    kRefused,    // `answer` holds the answer, none when the connection is closed without one
  };
  State state = State::kNeedsMore;
  Request request;
  std::string bytes;
  std::optional<Response> answer;
  // Of a kComplete head: how its body is framed.
  bool chunked = false;
  std::uint64_t length = 0;
};

// Reads what has arrived on a connected non-blocking socket (one recv),
// after the bytes `earlier` read before from it, through a HeadReader. A
// socket that has closed or failed before the head is complete gives
// kRefused without an answer; nothing arrived yet gives kNeedsMore.
ArrivedHead ReadArrivedHead(int socket, std::string_view earlier, std::uint64_t max_body_bytes,
                            const std::string& server_software);

// The request path decoded: "%" and two hexadecimal digits give that byte,
// a "%" without them is dropped with the two characters after it, "+"
// stays, and a trailing part from the first ";" on stays as sent.
std::string DecodeRequestPath(std::string_view raw_path);

}  // namespace larkspire::http
