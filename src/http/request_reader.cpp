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

// Thrown inside the reader for a request that is answered by closing.
struct RequestRejected {};
// Thrown for a line over kMaxLineLength, and for a header block over its
// limits: answered 414 (the request line) or 431 (the header).
struct LineTooLong {
  std::string start;  // the line's first bytes, for the method of a 414's log line
};
struct HeaderTooLarge {};

[[noreturn]] void Reject() { throw RequestRejected{}; }

// Thrown inside the reader for a request answered with an error status.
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
    if (line.size() > kMaxLineLength + 1) throw LineTooLong{line.substr(0, 32)};
    if (newline != end) {
      ++position_;
      break;
    }
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > kMaxLineLength) throw LineTooLong{line.substr(0, 32)};
  return line;
}

void BufferedInput::ReadExact(std::uint64_t count, Stream* out) {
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

bool BufferedInput::Fill() {
  size_ = source_.Receive(buffer_, sizeof buffer_);
  position_ = 0;
  return size_ > 0;
}

namespace {

// A decimal count without sign; none when it is not one or overflows.
std::optional<std::uint64_t> ParseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint64_t> ParseHex(std::string_view text) {
  if (text.empty() || text.size() > 15) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    int digit = platform::HexDigitValue(c);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint64_t>(digit);
  }
  return value;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  auto value_of = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int value = value_of(c);
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

// Request line: method, target and protocol. The protocol is the text after
// the last blank, the method the text before the first one.
// A CR or NUL left inside a line (after the line's own ending is gone).
bool HasRawControl(std::string_view text) {
  return text.find('\r') != std::string_view::npos || text.find('\0') != std::string_view::npos;
}

// Up to this many empty lines before the request line are skipped (RFC 9112
// asks a server to ignore at least one).
constexpr int kEmptyLinesBeforeRequest = 2;

void ReadRequestLine(BufferedInput& input, Request& request) {
  std::string line = input.ReadLine();
  for (int skipped = 0; line.empty() && skipped < kEmptyLinesBeforeRequest; ++skipped) {
    line = input.ReadLine();
  }
  if (HasRawControl(line)) Reject();
  auto last_blank = line.rfind(' ');
  if (last_blank == std::string::npos) Reject();
  request.protocol_version = line.substr(last_blank + 1);
  line.resize(last_blank);
  auto first_blank = line.find(' ');
  request.method = platform::AsciiUpper(std::string_view(line).substr(0, first_blank));
  // Extra blanks around the target (as in "GET  /  HTTP/1.1") are dropped.
  request.uri =
      first_blank == std::string::npos
          ? std::string()
          : std::string(platform::TrimBlanks(std::string_view(line).substr(first_blank + 1)));
}

// A blank between a header's name and its colon (RFC 9112 5.1).
bool BlankBeforeColon(std::string_view line) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  return line.substr(0, colon).find_first_of(" \t") != std::string_view::npos;
}

// Header lines up to the empty line; a line that begins with a blank
// continues the one before it.
void ReadHeaderLines(BufferedInput& input, HeaderLines& headers) {
  std::vector<std::string> lines;
  while (true) {
    std::string line;
    try {
      line = input.ReadLine();
    } catch (const LineTooLong&) {
      throw HeaderTooLarge{};
    }
    if (line.empty()) break;
    if (HasRawControl(line)) Reject();
    bool continuation = (line[0] == ' ' || line[0] == '\t') && !lines.empty();
    if (continuation) {
      lines.back() += ' ';
      lines.back() += platform::TrimBlanks(line);
      if (lines.back().size() > kMaxLineLength) throw HeaderTooLarge{};
    } else {
      if (BlankBeforeColon(line)) Reject();
      if (lines.size() == kMaxHeaderLines) throw HeaderTooLarge{};
      lines.push_back(std::move(line));
    }
  }
  for (auto& line : lines) headers.Add(std::move(line));
}

// Splits the target into Path, query and (for an absolute URI) Host.
void SplitTarget(Request& request) {
  std::string_view target = request.uri;
  std::optional<std::string> host;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (platform::StartsWithIgnoringCase(target, scheme)) {
      target.remove_prefix(scheme.size());
      auto end = target.find_first_of("/?");
      host = std::string(target.substr(0, end));
      target = end == std::string_view::npos ? std::string_view() : target.substr(end);
      break;
    }
  }
  auto question = target.find('?');
  std::string_view path = target.substr(0, question);
  if (question != std::string_view::npos) request.query = target.substr(question + 1);
  if (host) {
    request.host = *host;
    if (path.empty()) path = "/";
  } else {
    request.host = request.headers.Values("Host");
  }
  request.path = DecodeRequestPath(path);
}

// Basic credentials fill the user fields. Any other scheme, or Basic
// credentials that do not decode, leave them empty: the header itself goes
// to whoever answers, as sent.
void ReadAuthorization(Request& request) {
  if (!request.headers.IndexOfName("Authorization")) return;
  std::string value = request.headers.Values("Authorization");
  auto blank = value.find(' ');
  if (!platform::EqualsIgnoringCase(std::string_view(value).substr(0, blank), "Basic")) return;
  std::string_view encoded = blank == std::string::npos
                                 ? std::string_view()
                                 : platform::TrimBlanks(std::string_view(value).substr(blank));
  auto decoded = Base64Decode(encoded);
  if (!decoded) return;
  auto colon = decoded->find(':');
  request.auth_user = decoded->substr(0, colon);
  if (colon != std::string::npos) request.auth_password = decoded->substr(colon + 1);
}

// The protocol version: "HTTP/" digit "." digit, of which this server speaks
// 1.0 and 1.1 (RFC 9112 2.3).
void CheckVersion(std::string_view version) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (version.size() != 8 || !version.starts_with("HTTP/") || !digit(version[5]) ||
      version[6] != '.' || !digit(version[7])) {
    throw RequestRefused{400};
  }
  if (version != "HTTP/1.0" && version != "HTTP/1.1") throw RequestRefused{505};
}

// One Host line at most, and one in every HTTP/1.1 request (RFC 9112 3.2).
void CheckHost(const Request& request) {
  const auto& lines = request.headers.Lines();
  const auto count = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return platform::EqualsIgnoringCase(HeaderLines::NameOf(line), "Host");
  });
  if (count > 1 || (count == 0 && request.protocol_version == "HTTP/1.1")) {
    throw RequestRefused{400};
  }
}

// Content-Length: every line must carry the same decimal count.
std::optional<std::uint64_t> ContentLength(const HeaderLines& headers) {
  std::optional<std::uint64_t> length;
  for (const auto& line : headers.Lines()) {
    if (!platform::EqualsIgnoringCase(HeaderLines::NameOf(line), "Content-Length")) continue;
    auto value = ParseDecimal(HeaderLines::ValueOf(line));
    if (!value || (length && *length != *value)) Reject();
    length = value;
  }
  return length;
}

// Transfer-Encoding: true for a chunked body. The only coding read is a
// single "chunked" on a single line; anything else (another coding before
// it, a second line) would leave the body's end uncertain.
bool IsChunked(const HeaderLines& headers) {
  const std::string* value = nullptr;
  for (const auto& line : headers.Lines()) {
    if (!platform::EqualsIgnoringCase(HeaderLines::NameOf(line), "Transfer-Encoding")) continue;
    if (value) Reject();
    value = &line;
  }
  if (!value) return false;
  if (!platform::EqualsIgnoringCase(HeaderLines::ValueOf(*value), "chunked")) Reject();
  return true;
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
    if (*size > max_bytes - total) throw BodyTooLarge{};
    total += *size;
    input.ReadExact(*size, out);
    if (!input.ReadLine().empty()) Reject();
  }
  // Trailer lines, up to the empty line, are read and dropped.
  for (std::size_t count = 0; !input.ReadLine().empty(); ++count) {
    if (count == kMaxHeaderLines) Reject();
  }
  return total;
}

}  // namespace

std::size_t StringByteSource::Receive(char* buffer, std::size_t size) {
  std::size_t count = std::min({size, piece_, input_.size()});
  std::memcpy(buffer, input_.data(), count);
  input_.remove_prefix(count);
  return count;
}

std::string DecodeRequestPath(std::string_view raw_path) {
  auto semicolon = raw_path.find(';');
  std::string_view encoded = raw_path.substr(0, semicolon);
  std::string decoded;
  decoded.reserve(raw_path.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      decoded.push_back(encoded[i]);
      continue;
    }
    int high = i + 1 < encoded.size() ? platform::HexDigitValue(encoded[i + 1]) : -1;
    int low = i + 2 < encoded.size() ? platform::HexDigitValue(encoded[i + 2]) : -1;
    if (high >= 0 && low >= 0) decoded.push_back(static_cast<char>(high * 16 + low));
    i += 2;  // the two characters after "%" go either way
  }
  if (semicolon != std::string_view::npos) decoded.append(raw_path.substr(semicolon));
  return decoded;
}

RequestReader::RequestReader(ByteSource& source, std::uint64_t max_body_bytes)
    : input_(source), max_body_bytes_(max_body_bytes) {}

ReadStatus RequestReader::ReadHead(Request& request) {
  try {
    try {
      ReadRequestLine(input_, request);
    } catch (const LineTooLong& too_long) {
      // The method, when the line names one, for the answer's log line.
      const std::string_view start = too_long.start;
      if (const auto blank = start.find(' '); blank != std::string_view::npos) {
        request.method = platform::AsciiUpper(start.substr(0, blank));
      }
      return ReadStatus::kUriTooLong;
    }
    ReadHeaderLines(input_, request.headers);
    SplitTarget(request);
    request.content_type = request.headers.Values("Content-Type");
    ReadAuthorization(request);
    auto length = ContentLength(request.headers);
    chunked_ = IsChunked(request.headers);
    if (length && chunked_) Reject();
    CheckVersion(request.protocol_version);
    CheckHost(request);
    // Refused before a byte of it is read, and before the client is asked
    // for it.
    if (length && *length > max_body_bytes_) return ReadStatus::kTooLarge;
    // Without either header there is no body (RFC 9112 6.3), whatever the method.
    length_ = length.value_or(0);
    if (length) request.content_length = static_cast<std::int64_t>(*length);
    return ReadStatus::kRequest;
  } catch (const RequestRejected&) {
    return ReadStatus::kRejected;
  } catch (const RequestRefused& refused) {
    refusal_status_ = refused.status;
    return ReadStatus::kRefused;
  } catch (const HeaderTooLarge&) {
    return ReadStatus::kHeaderTooLarge;
  }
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
        request.content_length =
            static_cast<std::int64_t>(ReadChunkedBody(input_, body.get(), max_body_bytes_));
      } else {
        input_.ReadExact(length_, body.get());
      }
      if (const auto& failure = input_.StoreFailure()) {
        const int error = failure->ErrorNumber();
        refusal_reason_ = failure->what();
        throw RequestRefused{error == ENOSPC || error == EDQUOT ? 507 : 500};
      }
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
