/*
 * Writes an answer whose body may still be growing. Begin settles whether there is a body and how
 * it is framed, then sends the header with what the response already holds; Send adds pieces and
 * End closes a chunked body. body_, framing_ and length_ are set in Begin and steer the later
 * steps, so Begin must come first. With a length, sent_ counts towards it and the excess is cut.
 */
#include "http/streamed_response.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace larkspire::http {

namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";

// The size line of a chunk of `size` bytes.
std::string ChunkSizeLine(std::uint64_t size) {
  // Sixteen hex digits hold the largest 64-bit size, so to_chars cannot run out of room; 4096
  // becomes "1000" and the line end.
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, size, 16).ptr;
  std::string line(digits, end);
  line.append(kLineEnd);
  return line;
}

}  // namespace

void SendStreamFile(Connection& connection, const Stream& stream, std::uint64_t size) {
  if (connection.SendFileRange(stream.Descriptor(), 0, size) != size) {
    throw std::runtime_error(std::string(kOutputEndedEarly));
  }
}

BodyFraming StreamFraming(std::string_view protocol_version) {
  return protocol_version == "HTTP/1.1" ? BodyFraming::kChunked : BodyFraming::kClose;
}

StreamedResponse::StreamedResponse(Connection& connection, std::string_view protocol_version,
                                   bool head_request)
    : connection_(connection),
      framing_(StreamFraming(protocol_version)),
      head_request_(head_request) {}

void StreamedResponse::Begin(Response& response) {
  // 1xx, 204 and 304 answers end with their header.
  const bool status_has_body = response.Status() >= 200 && !response.StatusForbidsContent();
  body_ = status_has_body && !head_request_;
  // A known length replaces the framing chosen from the protocol version; a negative one counts as
  // unknown.
  if (status_has_body && response.content_length && *response.content_length >= 0) {
    framing_ = BodyFraming::kLength;
    length_ = static_cast<std::uint64_t>(*response.content_length);
  }
  // A HEAD answer is given the same framing as one with a body, though no body follows.
  const std::string header = response.HeaderText(status_has_body ? framing_ : BodyFraming::kClose);
  if (body_) {
    SendHeld(header, response);
  } else {
    connection_.Write(header);
  }
  // Released only now, since SendHeld writes from views into these bytes.
  response.body.clear();
  response.body_stream.reset();
}

void StreamedResponse::SendHeld(const std::string& header, Response& response) {
  const bool chunked = framing_ == BodyFraming::kChunked;
  const Stream* stream = response.body.empty() ? response.body_stream.get() : nullptr;
  if (stream != nullptr && stream->Descriptor() >= 0 && stream->Size() > 0) {
    auto size = static_cast<std::uint64_t>(stream->Size());
    // Chunked framing means no length is set, so this cut never makes a chunk of size zero.
    if (length_) size = std::min(size, *length_);
    connection_.WritePart(chunked ? header + ChunkSizeLine(size) : header);
    SendStreamFile(connection_, *stream, size);
    sent_ = size;
    if (chunked) connection_.Write(kLineEnd);
    return;
  }
  const std::string_view held = Fitting(response.BodyInMemory());
  if (held.empty() || !chunked) {
    connection_.Write(header, held);
    return;
  }
  connection_.Write({header, ChunkSizeLine(held.size()), held, kLineEnd});
}

std::string_view StreamedResponse::Fitting(std::string_view bytes) {
  if (!length_) return bytes;
  // With 10 bytes announced and 8 sent, a piece of 5 is cut to 2 and sent_ becomes 10; later
  // pieces come out empty.
  const std::string_view fitting =
      bytes.substr(0, std::min<std::uint64_t>(bytes.size(), Missing()));
  sent_ += fitting.size();
  return fitting;
}

void StreamedResponse::Send(std::string_view bytes) {
  if (!body_) return;
  bytes = Fitting(bytes);
  // A chunk of size zero would end the body for the client, so an empty piece is never framed.
  if (bytes.empty()) return;
  if (framing_ == BodyFraming::kChunked) {
    connection_.Write({ChunkSizeLine(bytes.size()), bytes, kLineEnd});
  } else {
    connection_.Write(bytes);
  }
}

void StreamedResponse::End() {
  if (body_ && framing_ == BodyFraming::kChunked) connection_.Write(kLastChunk);
}

}  // namespace larkspire::http
