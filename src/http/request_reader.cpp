/*
 * Reads one request from a byte source: the head through a HeadReader, then a body of known length
 * or in chunks, kept in a RequestBody or dropped. The head and the body draw on one BufferedInput,
 * so bytes that arrive behind the head stay there for the body. ReadHead comes before ReadBody,
 * unless the reader was built from a head read elsewhere. Failures inside the body are thrown as
 * small structs, and ReadBody turns them into a ReadStatus.
 */
#include "http/request_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "http/request_body.h"
#include "platform/text.h"

namespace larkspire::http {

namespace {

// Thrown inside the reader for a body that is answered by closing.
struct RequestRejected {};
// Thrown for a chunk's size line or a trailer line over kMaxLineLength.
struct LineTooLong {};

[[noreturn]] void Reject() { throw RequestRejected{}; }

// Thrown inside the reader for a body answered with an error status.
struct RequestRefused {
  int status;
};

}  // namespace

std::string BufferedInput::ReadLine() {
  std::string line;
  while (true) {
    if (position_ == size_ && !Fill()) Reject();
    const char* start = buffer_ + position_;
    const char* end = buffer_ + size_;
    const char* newline = std::find(start, end, '\n');
    line.append(start, newline);
    position_ = static_cast<std::size_t>(newline - buffer_);
    // One byte over the limit is let through here, as it may be the "\r" dropped below. Checking
    // after every piece keeps a line without an end from growing in memory.
    if (line.size() > kMaxLineLength + 1) throw LineTooLong{};
    if (newline != end) {
      ++position_;
      break;
    }
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > kMaxLineLength) throw LineTooLong{};
  return line;
}

void BufferedInput::ReadExact(std::uint64_t count, Stream* out) {
  // A store that failed in an earlier chunk stays failed: later chunks are dropped too, so no body
  // with a gap is built.
  if (store_failure_) out = nullptr;
  while (count > 0) {
    if (position_ == size_ && !Fill()) Reject();
    auto take = static_cast<std::size_t>(std::min<std::uint64_t>(count, size_ - position_));
    try {
      if (out != nullptr) out->Write(buffer_ + position_, take);
    } catch (const StoreError& failure) {
      // The rest is read past, so that the answer reaches a client still
      // sending.
      store_failure_ = failure;
      out = nullptr;
    }
    position_ += take;
    count -= take;
  }
}

// Call only when the buffer is used up, since it is overwritten from its start. Preloaded bytes go
// before the source's; false means the end of input.
bool BufferedInput::Fill() {
  position_ = 0;
  if (preloaded_taken_ < preloaded_.size()) {
    size_ = std::min(sizeof buffer_, preloaded_.size() - preloaded_taken_);
    std::memcpy(buffer_, preloaded_.data() + preloaded_taken_, size_);
    preloaded_taken_ += size_;
    // Frees the storage. The count taken is then above the empty string's size, so the next call
    // goes to the source.
    if (preloaded_taken_ == preloaded_.size()) preloaded_ = std::string();
    return true;
  }
  size_ = source_.Receive(buffer_, sizeof buffer_);
  return size_ > 0;
}

void BufferedInput::Preload(std::string bytes) {
  preloaded_ = std::move(bytes);
  preloaded_taken_ = 0;
}

namespace {

std::optional<std::uint64_t> ParseHex(std::string_view text) {
  // 15 digits are 60 bits, so the value cannot overflow; "1a" gives 1 * 16 + 10 = 26.
  if (text.empty() || text.size() > 15) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    int digit = platform::HexDigitValue(c);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint64_t>(digit);
  }
  return value;
}

// Thrown inside the reader for a body longer than the limit.
struct BodyTooLarge {};

// The decoded chunks go to `out` (dropped when it is none); returns their
// length. A body growing beyond `max_bytes` stops the reading.
std::uint64_t ReadChunkedBody(BufferedInput& input, Stream* out, std::uint64_t max_bytes) {
  std::uint64_t total = 0;
  while (true) {
    std::string line = input.ReadLine();
    std::string_view size_text =
        platform::TrimBlanks(std::string_view(line).substr(0, line.find(';')));
    auto size = ParseHex(size_text);
    if (!size) Reject();
    if (*size == 0) break;
    // Compared by subtraction, as a sum could wrap; the total never exceeds the limit. With a
    // limit of 100 and 80 read, a chunk of 20 (32 bytes) is refused before its data is read.
    if (*size > max_bytes - total) throw BodyTooLarge{};
    total += *size;
    input.ReadExact(*size, out);
    // The line end after a chunk's data reads as an empty line; anything else means the size was
    // wrong.
    if (!input.ReadLine().empty()) Reject();
  }
  // Trailer lines, up to the empty line, are read and dropped.
  for (std::size_t count = 0; !input.ReadLine().empty(); ++count) {
    if (count == kMaxHeaderLines) Reject();
  }
  return total;
}

}  // namespace

// Gives at most `piece_` bytes a call, so that input can arrive split; 0 once all is taken.
std::size_t StringByteSource::Receive(char* buffer, std::size_t size) {
  std::size_t count = std::min({size, piece_, input_.size()});
  std::memcpy(buffer, input_.data(), count);
  input_.remove_prefix(count);
  return count;
}

RequestReader::RequestReader(ByteSource& source, std::uint64_t max_body_bytes)
    : input_(source), max_body_bytes_(max_body_bytes), head_(max_body_bytes) {}

RequestReader::RequestReader(ByteSource& source, const HeadReader& head, std::string past_head)
    : input_(source),
      max_body_bytes_(head.MaxBodyBytes()),
      chunked_(head.Chunked()),
      length_(head.Length()),
      refusal_status_(head.RefusalStatus()) {
  input_.Preload(std::move(past_head));
}

ReadStatus RequestReader::ReadHead(Request& request) {
  while (!head_.Done()) {
    const std::string_view buffered = input_.Buffered();
    if (buffered.empty()) {
      if (!input_.Fill()) head_.EndOfInput();
      continue;
    }
    input_.Skip(head_.Feed(buffered));
  }
  // Only the parsed request is moved out; the framing values are still read from the head below.
  request = std::move(head_.Parsed());
  chunked_ = head_.Chunked();
  length_ = head_.Length();
  refusal_status_ = head_.RefusalStatus();
  return head_.Status();
}

ReadResult RequestReader::ReadBody(Request& request, bool keep) {
  try {
    if (BodyAnnounced()) {
      if (platform::EqualsIgnoringCase(request.headers.Values("Expect"), "100-continue")) {
        input_.Send("HTTP/1.1 100 Continue\r\n\r\n");
      }
      // A body nobody reads is read past, never stored.
      std::unique_ptr<RequestBody> body;
      if (keep) body = std::make_unique<RequestBody>();
      if (chunked_) {
        // A chunked body's length is known only now, counted without the chunk framing.
        request.content_length =
            static_cast<std::int64_t>(ReadChunkedBody(input_, body.get(), max_body_bytes_));
      } else {
        input_.ReadExact(length_, body.get());
      }
      // Looked at only after the whole body has been read past; a full disk or quota gives 507,
      // other failures 500.
      if (const auto& failure = input_.StoreFailure()) {
        const int error = failure->ErrorNumber();
        refusal_reason_ = failure->what();
        throw RequestRefused{error == ENOSPC || error == EDQUOT ? 507 : 500};
      }
      // An empty body leaves the request without a stream.
      if (body && body->Size() > 0) {
        body->Seek(0);
        request.body = std::move(body);
      }
    }
    return {ReadStatus::kRequest, input_.HasBuffered()};
  } catch (const RequestRejected&) {
    return {ReadStatus::kRejected, false};
  } catch (const LineTooLong&) {
    return {ReadStatus::kRejected, false};  // a chunk's size or trailer line
  } catch (const BodyTooLarge&) {
    return {ReadStatus::kTooLarge, false};
  } catch (const RequestRefused& refused) {
    refusal_status_ = refused.status;
    return {ReadStatus::kRefused, input_.HasBuffered()};
  }
}

ReadResult ReadRequest(ByteSource& source, Request& request, const BodyPolicy& policy) {
  RequestReader reader(source, policy.max_bytes);
  const ReadStatus head = reader.ReadHead(request);
  if (head != ReadStatus::kRequest) return {head, false};
  return reader.ReadBody(request, policy.keep);
}

}  // namespace larkspire::http
