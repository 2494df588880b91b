#pragma once
// Helpers shared by the tests: temporary folders, free ports and a raw
// loopback client.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"

namespace larkspire::testing {

// A fresh folder under the system's temporary directory, removed with its
// content when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::string Str() const { return path_.string(); }
  // Writes a file (creating its folders) and returns its full path.
  std::filesystem::path Write(const std::string& relative, std::string_view content) const;
  std::filesystem::path Mkdir(const std::string& relative) const;

 private:
  std::filesystem::path path_;
};

std::string ReadFile(const std::filesystem::path& path);
// Sets a file's modification time (seconds and nanoseconds since the
// epoch); throws when the system refuses.
void SetModified(const std::filesystem::path& path, std::int64_t seconds,
                  long nanoseconds = 0);

// A TCP port that was free a moment ago (bound on every IPv4 address to
// port 0, then released).
std::uint16_t FreePort();

// Holds a port bound and listening on every IPv4 address until destroyed.
class PortHolder {
 public:
  explicit PortHolder(std::uint16_t port);

 private:
  platform::UniqueFd socket_;
};

// True when something accepts connections on 127.0.0.1:port.
bool AcceptsConnections(std::uint16_t port);
// True when nothing holds the port on any IPv4 address (no listener, no
// connection): a socket can be bound to it.
bool PortIsFree(std::uint16_t port);

// A response as it came off the wire.
struct RawResponse {
  std::string raw;          // every byte received until the server closed
  bool parsed = false;      // a status line and a header block were found
  std::string status_line;  // without CR LF
  int status_code = 0;
  std::vector<std::string> header_lines;  // in order, without CR LF
  std::string body;

  // Value of the first header with that name (case-insensitive), if any.
  std::optional<std::string> Header(std::string_view name) const;
};

RawResponse ParseResponse(std::string raw);

// The moment an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT", the weekday
// right for the date) names, in seconds since the epoch; none for any
// other text.
std::optional<std::int64_t> ImfFixdateSeconds(std::string_view text);
// `raw` with its one Date header line, when that holds an IMF-fixdate
// within a minute of now, written "Date: (now)"; otherwise unchanged, so
// that a comparison with the expected bytes fails on it.
std::string WithDateMarked(const std::string& raw);

// The content of a chunked body; none when it is not one whole chunked
// body (a size line that does not read, a chunk cut short, no last chunk).
std::optional<std::string> Dechunk(std::string_view body);

// Connects to 127.0.0.1:port, sends `request` whole, half-closes when
// `shutdown_write` is set, and reads until the server closes (or the
// timeout passes: then `raw` holds what arrived).
RawResponse SendRaw(std::uint16_t port, std::string_view request, bool shutdown_write = false,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A plain "GET path HTTP/1.1" with Host and Connection: close.
RawResponse HttpGet(std::uint16_t port, std::string_view path);

// A connected socket, closed when the object goes; for tests that hold
// connections open or send in pieces.
class ClientSocket {
 public:
  explicit ClientSocket(std::uint16_t port);

  int Fd() const { return fd_.Get(); }
  void Send(std::string_view bytes);
  // Reads until the server closes or the timeout passes.
  std::string ReadAll(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the server has closed the connection (reads EOF or reset)
  // within the timeout.
  bool WaitClosed(std::chrono::milliseconds timeout);

 private:
  platform::UniqueFd fd_;
};

// Polls `condition` until it holds or `timeout` passes.
template <typename Condition>
bool Eventually(Condition condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The lines of `text`, without their line feeds.
std::vector<std::string> LinesOf(const std::string& text);

// Number of open descriptors and threads of this process (from /proc).
std::size_t OpenDescriptorCount();
std::size_t ThreadCount();
// Resident set size in KiB (from /proc/self/status).
std::size_t ResidentKib();

// The source tree and the build tree (set by CTest; fall back to the
// compile-time paths).
std::filesystem::path SourceDir();
std::filesystem::path BuildDir();

}  // namespace larkspire::testing
