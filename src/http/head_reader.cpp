#include "http/head_reader.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <utility>

#include "http/authority.h"
#include "http/mime_types.h"
#include "platform/text.h"

namespace larkspire::http {

namespace {

// Thrown inside the reader for a head answered by closing.
struct RequestRejected {};
// Thrown for a header block over its limits: answered 431.
struct HeaderTooLarge {};
// Thrown inside the reader for a head answered with an error status.
struct RequestRefused {
  int status;
};

[[noreturn]] void Reject() { throw RequestRejected{}; }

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

// A CR or NUL left inside a line (after the line's own ending is gone).
bool HasRawControl(std::string_view text) {
  return text.find('\r') != std::string_view::npos || text.find('\0') != std::string_view::npos;
}

// Up to this many empty lines before the request line are skipped (RFC 9112
// asks a server to ignore at least one).
constexpr int kEmptyLinesBeforeRequest = 2;

// A blank between a header's name and its colon (RFC 9112 5.1).
bool BlankBeforeColon(std::string_view line) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  return line.substr(0, colon).find_first_of(" \t") != std::string_view::npos;
}

// Splits the target into Path, query and (for an absolute URI) Host; true
// for an absolute URI.
bool SplitTarget(Request& request) {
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
  return host.has_value();
}

// Basic credentials fill the user fields. Any other scheme, or Basic
// credentials that do not decode, leave them empty: the header itself goes
// to whoever answers, as sent. Only a user and a password with the colon
// between them count as credentials (RFC 7617 2).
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
  if (colon == std::string::npos) return;
  request.auth_password = decoded->substr(colon + 1);
  request.basic_credentials = true;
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

// One Host line at most, and one in every HTTP/1.1 request; the line, and
// an absolute target's authority (which must name a host), are authorities
// (RFC 9112 3.2, RFC 9110 4.2.1). Refused here, below the site's list of
// allowed names, so that no name is looked up in a value that is none.
void CheckHost(const Request& request, bool absolute_target) {
  const auto& lines = request.headers.Lines();
  const auto count = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return platform::EqualsIgnoringCase(HeaderLines::NameOf(line), "Host");
  });
  if (count > 1 || (count == 0 && request.protocol_version == "HTTP/1.1")) {
    throw RequestRefused{400};
  }
  if (count == 1 && !IsAuthority(request.headers.Values("Host"))) throw RequestRefused{400};
  if (absolute_target && (request.host.empty() || !IsAuthority(request.host))) {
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

constexpr std::string_view kUriTooLongPage =
    "<HTML><HEAD><TITLE>414 URI Too Long</TITLE></HEAD><BODY><H1>URI Too Long</H1>The "
    "requested address is longer than this server accepts.<P><HR><ADDRESS>larkspire by "
    "QUON</ADDRESS></BODY></HTML>";
constexpr std::string_view kHeaderFieldsTooLargePage =
    "<HTML><HEAD><TITLE>431 Request Header Fields Too Large</TITLE></HEAD><BODY><H1>Request "
    "Header Fields Too Large</H1>Your browser sent a header line, or a header, larger than "
    "this server accepts.<P><HR><ADDRESS>larkspire by QUON</ADDRESS></BODY></HTML>";

}  // namespace

HeadReader::HeadReader(std::uint64_t max_body_bytes) : max_body_bytes_(max_body_bytes) {}

std::size_t HeadReader::Feed(std::string_view bytes) {
  std::size_t taken = 0;
  try {
    while (!Done() && taken < bytes.size()) {
      const std::string_view rest = bytes.substr(taken);
      const auto newline = rest.find('\n');
      const std::string_view part = rest.substr(0, newline);
      line_.append(part);
      taken += part.size();
      head_bytes_ += part.size() + (newline == std::string_view::npos ? 0 : 1);
      // Known too long before its end has come (with room for its CR).
      if (line_.size() > kMaxLineLength + 1) {
        LineTooLong();
        return taken;
      }
      if (head_bytes_ > kMaxHeadBytes) throw HeaderTooLarge{};
      if (newline == std::string_view::npos) break;
      ++taken;
      std::string line = std::exchange(line_, std::string());
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > kMaxLineLength) {
        line_ = std::move(line);
        LineTooLong();
        return taken;
      }
      TakeLine(std::move(line));
    }
  } catch (const RequestRejected&) {
    status_ = ReadStatus::kRejected;
  } catch (const RequestRefused& refused) {
    refusal_status_ = refused.status;
    status_ = ReadStatus::kRefused;
  } catch (const HeaderTooLarge&) {
    status_ = ReadStatus::kHeaderTooLarge;
  }
  return taken;
}

void HeadReader::EndOfInput() {
  if (!Done()) status_ = ReadStatus::kRejected;
}

void HeadReader::LineTooLong() {
  if (request_line_read_) {
    status_ = ReadStatus::kHeaderTooLarge;
    return;
  }
  // The method, when the line names one, for the answer's log line.
  const std::string_view start = std::string_view(line_).substr(0, 32);
  if (const auto blank = start.find(' '); blank != std::string_view::npos) {
    request_.method = platform::AsciiUpper(start.substr(0, blank));
  }
  status_ = ReadStatus::kUriTooLong;
}

void HeadReader::TakeLine(std::string line) {
  if (request_line_read_) {
    TakeHeaderLine(std::move(line));
  } else if (line.empty() && empty_lines_skipped_ < kEmptyLinesBeforeRequest) {
    ++empty_lines_skipped_;
  } else {
    TakeRequestLine(std::move(line));
  }
}

// Method, target and protocol. The protocol is the text after the last
// blank, the method the text before the first one.
void HeadReader::TakeRequestLine(std::string line) {
  request_line_read_ = true;
  if (HasRawControl(line)) Reject();
  auto last_blank = line.rfind(' ');
  if (last_blank == std::string::npos) Reject();
  request_.protocol_version = line.substr(last_blank + 1);
  line.resize(last_blank);
  auto first_blank = line.find(' ');
  request_.method = platform::AsciiUpper(std::string_view(line).substr(0, first_blank));
  // Extra blanks around the target (as in "GET  /  HTTP/1.1") are dropped.
  request_.uri =
      first_blank == std::string::npos
          ? std::string()
          : std::string(platform::TrimBlanks(std::string_view(line).substr(first_blank + 1)));
}

// Header lines up to the empty line; a line that begins with a blank
// continues the one before it.
void HeadReader::TakeHeaderLine(std::string line) {
  if (line.empty()) {
    Complete();
    return;
  }
  if (HasRawControl(line)) Reject();
  const bool continuation = (line[0] == ' ' || line[0] == '\t') && !header_lines_.empty();
  if (continuation) {
    header_lines_.back() += ' ';
    header_lines_.back() += platform::TrimBlanks(line);
    if (header_lines_.back().size() > kMaxLineLength) throw HeaderTooLarge{};
  } else {
    if (BlankBeforeColon(line)) Reject();
    if (header_lines_.size() == kMaxHeaderLines) throw HeaderTooLarge{};
    header_lines_.push_back(std::move(line));
  }
}

void HeadReader::Complete() {
  for (auto& line : header_lines_) request_.headers.Add(std::move(line));
  header_lines_.clear();
  Request& request = request_;
  const bool absolute_target = SplitTarget(request);
  request.content_type = request.headers.Values("Content-Type");
  ReadAuthorization(request);
  auto length = ContentLength(request.headers);
  chunked_ = IsChunked(request.headers);
  if (length && chunked_) Reject();
  CheckVersion(request.protocol_version);
  CheckHost(request, absolute_target);
  // Refused before a byte of it is read, and before the client is asked
  // for it.
  if (length && *length > max_body_bytes_) {
    status_ = ReadStatus::kTooLarge;
    return;
  }
  // Without either header there is no body (RFC 9112 6.3), whatever the method.
  length_ = length.value_or(0);
  if (length) request.content_length = static_cast<std::int64_t>(*length);
  status_ = ReadStatus::kRequest;
}

std::optional<Response> RefusalAnswer(ReadStatus status, int refusal_status,
                                      std::string server_software) {
  Response response(std::move(server_software));
  switch (status) {
    case ReadStatus::kRequest:
    case ReadStatus::kRejected: return std::nullopt;
    case ReadStatus::kTooLarge:
      // No body: the answer goes at once, with the request's body unread.
      response.SetStatus(413, "Payload Too Large");
      response.content_type.clear();
      response.content_length = 0;
      return response;
    case ReadStatus::kRefused: {
      // A small page naming the status.
      response.SetStatus(refusal_status);
      const std::string title = std::to_string(refusal_status) + " " + response.Reason();
      response.body = "<html><head><title>" + title + "</title></head><body><h1>" + title +
                      "</h1></body></html>";
      return response;
    }
    case ReadStatus::kUriTooLong:
    case ReadStatus::kHeaderTooLarge: break;
  }
  // A head over its limits (the limits stay: a line or a header that large
  // is no real browser's): a small page in the style of the server's others.
  const bool uri = status == ReadStatus::kUriTooLong;
  response.SetStatus(uri ? 414 : 431, uri ? "URI Too Long" : "Request Header Fields Too Large");
  response.content_type = kGeneratedPageType;
  response.body = uri ? kUriTooLongPage : kHeaderFieldsTooLargePage;
  return response;
}

ArrivedHead ReadArrivedHead(int socket, std::string_view earlier, std::uint64_t max_body_bytes,
                            const std::string& server_software) {
  std::string bytes(earlier);
  char buffer[16 * 1024];
  ssize_t got = 0;
  do {
    got = ::recv(socket, buffer, sizeof buffer, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  const bool ended = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  if (got > 0) bytes.append(buffer, static_cast<std::size_t>(got));

  ArrivedHead arrived;
  HeadReader reader(max_body_bytes);
  const std::size_t taken = reader.Feed(bytes);
  if (ended) reader.EndOfInput();
  if (!reader.Done()) {
    arrived.bytes = std::move(bytes);
    return arrived;
  }
  arrived.request = std::move(reader.Parsed());
  if (reader.Status() == ReadStatus::kRequest) {
    arrived.state = ArrivedHead::State::kComplete;
    arrived.bytes = bytes.substr(taken);
    arrived.chunked = reader.Chunked();
    arrived.length = reader.Length();
    return arrived;
  }
  arrived.state = ArrivedHead::State::kRefused;
  arrived.answer = RefusalAnswer(reader.Status(), reader.RefusalStatus(), server_software);
  return arrived;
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

}  // namespace larkspire::http
