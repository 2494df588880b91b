/*
 * Gives tests temporary files, a plain HTTP client over real sockets, and counts taken from their
 * own process. A request runs through SendRaw: ClientSocket connects in its constructor, sends the
 * bytes and reads until the peer closes or time runs out, then ParseResponse splits what came. The
 * body stays as it was on the wire, so a chunked one has to go through Dechunk afterwards.
 * Failures with files and sockets are thrown as runtime_error, while text that does not parse
 * comes back as an empty optional or a response with little more than its raw bytes.
 */
#include "support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/text.h"

namespace larkspire::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = fs::temp_directory_path() / ("larkspire-test-" + std::to_string(rd()));
    std::error_code ec;
    // A name that already exists gives false and no exception, so the loop draws another number
    // and two runs never share a folder.
    if (fs::create_directory(candidate, ec)) {
      // Canonical, so that tests compare with what the server computes.
      path_ = fs::canonical(candidate);
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken rights from the folder itself, and without them its entries could not be
  // removed. The error codes keep the destructor from throwing.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

// Creates missing parent folders and replaces an existing file. The path must be relative: joining
// an absolute one would drop path_ and write outside the folder.
fs::path TempDir::Write(const std::string& relative, std::string_view content) const {
  fs::path full = path_ / relative;
  fs::create_directories(full.parent_path());
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + full.string());
  return full;
}

fs::path TempDir::Mkdir(const std::string& relative) const {
  fs::path full = path_ / relative;
  fs::create_directories(full);
  return full;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream content;
  // Copies until end of file without asking for a size, so it also works for /proc files, which
  // report zero. An empty file sets the stream's failbit, yet str() still gives an empty string.
  content << in.rdbuf();
  return content.str();
}

void SetModified(const fs::path& path, std::int64_t seconds, long nanoseconds) {
  // The first entry is the access time, the second the modification time; both get the same value.
  timespec times[2] = {{static_cast<time_t>(seconds), nanoseconds},
                       {static_cast<time_t>(seconds), nanoseconds}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    throw std::runtime_error("cannot set the time of " + path.string());
  }
}

// The first line with the name wins. A header without a value gives an empty string, an absent one
// nullopt; only spaces in front of the value are cut.
std::optional<std::string> RawResponse::Header(std::string_view name) const {
  for (const auto& line : header_lines) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (!platform::EqualsIgnoringCase(std::string_view(line).substr(0, colon), name)) continue;
    auto value = line.substr(colon + 1);
    auto first = value.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : value.substr(first);
  }
  return std::nullopt;
}

RawResponse ParseResponse(std::string raw) {
  RawResponse response;
  // Moved in before the search, because head below is a view into response.raw and must not
  // outlive its buffer.
  response.raw = std::move(raw);
  auto end = response.raw.find("\r\n\r\n");
  if (end == std::string::npos) return response;
  std::string_view head(response.raw.data(), end);
  std::size_t start = 0;
  bool first = true;
  // The last header line has no line end inside head, so stop becomes head.size() and start passes
  // it by 2. For "HTTP/1.1 200 OK\r\nA: b" (21 bytes) start goes 0, 17, 23 and the loop ends.
  while (start <= head.size()) {
    auto stop = head.find("\r\n", start);
    if (stop == std::string_view::npos) stop = head.size();
    std::string line(head.substr(start, stop - start));
    if (first) {
      response.status_line = line;
      first = false;
    } else {
      response.header_lines.push_back(line);
    }
    start = stop + 2;
  }
  auto blank = response.status_line.find(' ');
  // atoi stops at the blank after the digits: "HTTP/1.1 403 Forbidden" gives 403.
  if (blank != std::string::npos) response.status_code = std::atoi(response.status_line.c_str() + blank + 1);
  response.body = response.raw.substr(end + 4);
  response.parsed = true;
  return response;
}

// Accepts only the exact fixed form. sscanf is lenient about blanks and digits and skips the
// weekday, so the parsed time is written out again and must equal the input. "31 Feb 2026" becomes
// 3 March in timegm and is refused, as is a wrong weekday.
std::optional<std::int64_t> ImfFixdateSeconds(std::string_view text) {
  // The names in English whatever the locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::string copy(text);
  char month_name[4] = {};
  std::tm parts{};
  int consumed = 0;
  // Six fields count, since neither the skipped weekday nor %n does. If "GMT" does not match,
  // consumed stays 0 and the length check fails.
  if (std::sscanf(copy.c_str(), "%*3s, %2d %3s %4d %2d:%2d:%2d GMT%n", &parts.tm_mday, month_name,
                  &parts.tm_year, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &consumed) != 6 ||
      static_cast<std::size_t>(consumed) != copy.size()) {
    return std::nullopt;
  }
  const auto month = std::find_if(std::begin(kMonths), std::end(kMonths),
                                  [&](const char* name) { return std::strcmp(name, month_name) == 0; });
  if (month == std::end(kMonths)) return std::nullopt;
  parts.tm_mon = static_cast<int>(month - std::begin(kMonths));
  parts.tm_year -= 1900;
  const std::time_t seconds = ::timegm(&parts);
  std::tm again{};
  ::gmtime_r(&seconds, &again);
  char written[64];
  std::snprintf(written, sizeof written, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[again.tm_wday],
                again.tm_mday, kMonths[again.tm_mon], again.tm_year + 1900, again.tm_hour,
                again.tm_min, again.tm_sec);
  if (copy != written) return std::nullopt;
  return static_cast<std::int64_t>(seconds);
}

// Puts "(now)" in place of the Date value, so that answers differing only in that time compare
// equal. The text comes back unchanged when the header is missing, repeated, malformed or more
// than 60 seconds off the clock.
std::string WithDateMarked(const std::string& raw) {
  const std::size_t head_end = raw.find("\r\n\r\n");
  // The 2 keeps the line end of the last header, so value_end is found even when Date comes last.
  const std::string_view head(raw.data(), head_end == std::string::npos ? 0 : head_end + 2);
  const std::size_t line = head.find("\r\nDate: ");
  if (line == std::string_view::npos || head.find("\r\nDate: ", line + 1) != std::string_view::npos) {
    return raw;
  }
  const std::size_t value = line + 8;
  const std::size_t value_end = head.find("\r\n", value);
  const auto seconds = ImfFixdateSeconds(head.substr(value, value_end - value));
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  if (!seconds || *seconds > now + 60 || *seconds < now - 60) return raw;
  return raw.substr(0, value) + "(now)" + raw.substr(value_end);
}

namespace {

[[noreturn]] void FailWithErrno(const char* call) {
  throw std::runtime_error(std::string(call) + ": " + std::strerror(errno));
}

platform::UniqueFd NewTcpSocket() {
  platform::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) FailWithErrno("socket");
  return socket;
}

sockaddr_in Ipv4Address(in_addr_t address, std::uint16_t port) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  where.sin_addr.s_addr = htonl(address);
  return where;
}

bool ConnectToLoopback(const platform::UniqueFd& socket, std::uint16_t port) {
  const sockaddr_in where = Ipv4Address(INADDR_LOOPBACK, port);
  return ::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0;
}

// Binding to every address fails if any one IPv4 address already has the port in use.
bool BindToAny(const platform::UniqueFd& socket, std::uint16_t port) {
  const sockaddr_in where = Ipv4Address(INADDR_ANY, port);
  return ::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0;
}

// A socket bound to the port on every IPv4 address.
platform::UniqueFd BoundSocket(std::uint16_t port) {
  platform::UniqueFd socket = NewTcpSocket();
  if (!BindToAny(socket, port)) FailWithErrno("bind");
  return socket;
}

platform::UniqueFd ConnectLoopback(std::uint16_t port) {
  platform::UniqueFd socket = NewTcpSocket();
  if (!ConnectToLoopback(socket, port)) FailWithErrno("connect");
  return socket;
}

}  // namespace

// Port 0 makes the kernel pick, and getsockname tells which. Nothing reserves the number after the
// return, so bind it soon.
std::uint16_t FreePort() {
  const platform::UniqueFd socket = BoundSocket(0);
  sockaddr_in where{};
  socklen_t length = sizeof where;
  ::getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&where), &length);
  return ntohs(where.sin_port);
}

// Nothing accepts here, but the kernel completes a connection to a listening socket by itself, so
// AcceptsConnections gives true for a held port.
PortHolder::PortHolder(std::uint16_t port) : socket_(BoundSocket(port)) {
  ::listen(socket_.Get(), 1);
}

bool AcceptsConnections(std::uint16_t port) { return ConnectToLoopback(NewTcpSocket(), port); }

// SO_REUSEADDR is not set, so a port whose old connections are still in TIME_WAIT can count as
// taken.
bool PortIsFree(std::uint16_t port) { return BindToAny(NewTcpSocket(), port); }

ClientSocket::ClientSocket(std::uint16_t port) : fd_(ConnectLoopback(port)) {}

void ClientSocket::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error, thrown below, where SIGPIPE would end
    // the whole test program. A partial send loops on with the rest.
    ssize_t sent = ::send(fd_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// The timeout covers the whole read, not each wait. Close, error and timeout all return what has
// arrived so far, so a connection kept alive costs the full time.
std::string ClientSocket::ReadAll(std::chrono::milliseconds timeout) {
  std::string received;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_.Get(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t got = ::recv(fd_.Get(), buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    received.append(buffer, static_cast<std::size_t>(got));
  }
  return received;
}

// Throws away whatever arrives while it waits. A reset counts as closed just like an orderly end;
// false means the peer was silent until the deadline.
bool ClientSocket::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A timeout of zero still looks once at what has already arrived.
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd p{fd_.Get(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return false;
    ssize_t got = ::recv(fd_.Get(), buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return true;
  }
}

// Strict: chunk extensions, trailers and bytes after the end give nullopt.
// "5\r\nhello\r\n0\r\n\r\n" reads size 5, drops 3 bytes, takes "hello", drops 7, reads size 0 and
// must be left with exactly "\r\n".
std::optional<std::string> Dechunk(std::string_view body) {
  std::string content;
  while (true) {
    const std::size_t line_end = body.find("\r\n");
    if (line_end == std::string_view::npos || line_end == 0) return std::nullopt;
    std::size_t size = 0;
    const auto [end, error] = std::from_chars(body.data(), body.data() + line_end, size, 16);
    if (error != std::errc() || end != body.data() + line_end) return std::nullopt;
    body.remove_prefix(line_end + 2);
    if (size == 0) return body == "\r\n" ? std::optional<std::string>(content) : std::nullopt;
    if (body.size() < size + 2 || body.substr(size, 2) != "\r\n") return std::nullopt;
    content.append(body.substr(0, size));
    body.remove_prefix(size + 2);
  }
}

RawResponse SendRaw(std::uint16_t port, std::string_view request, bool shutdown_write,
                     std::chrono::milliseconds timeout) {
  ClientSocket connection(port);
  connection.Send(request);
  // Closes only the sending half: the server sees the end of the request and can still answer.
  if (shutdown_write) ::shutdown(connection.Fd(), SHUT_WR);
  return ParseResponse(connection.ReadAll(timeout));
}

RawResponse HttpGet(std::uint16_t port, std::string_view path) {
  // The path goes in as it is, so it must already be percent-encoded. "Connection: close" lets
  // ReadAll end with the answer and not with the timeout.
  std::string request = "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                        std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  return SendRaw(port, request);
}

std::size_t OpenDescriptorCount() {
  std::size_t count = 0;
  // The iterator's own descriptor on the folder is counted too, so compare two calls and do not
  // rely on the absolute number.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

std::size_t ThreadCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// A final line end adds no empty line, but empty lines inside stay: "a\n\nb\n" gives "a", "" and
// "b". A carriage return remains part of its line.
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  std::string line;
  while (std::getline(stream, line)) lines.push_back(line);
  return lines;
}

std::size_t ResidentKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // strtoul skips the blanks after the six characters of "VmRSS:" and stops before the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoul(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

fs::path SourceDir() {
  // The environment wins over the path compiled in, even when the variable is set but empty.
  if (const char* dir = std::getenv("LARKSPIRE_SOURCE_DIR")) return dir;
  return LARKSPIRE_TEST_SOURCE_DIR;
}

fs::path BuildDir() {
  if (const char* dir = std::getenv("LARKSPIRE_BUILD_DIR")) return dir;
  return LARKSPIRE_TEST_BUILD_DIR;
}

}  // namespace larkspire::testing
