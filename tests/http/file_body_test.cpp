// File answers over loopback: headers, the bytes of a file larger than 4 GiB,
// and its failures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "http/mime_types.h"
#include "support/test_support.h"
#include "test_server.h"

namespace larkspire::http {
namespace {

using larkspire::testing::ClientSocket;
using larkspire::testing::SendRaw;
using larkspire::testing::WithDateMarked;
using larkspire::testing::TempDir;

// The handler sends the file named by the request path (below `dir`).
Handler SendFrom(const TempDir& dir) {
  // The folder's path is copied into the handler, so it keeps no reference to `dir`. The tests
  // declare the server after the folder, so the server is destroyed first.
  return [root = dir.Str()](Connection&, Request& request,
                            Response& response) {
    // Lets a test show that SetFile leaves a type chosen by the handler in place.
    if (request.query == "keep-type") {
      response.content_type = "text/x-kept";
    } else {
      // Static, so the table is built once, on the first request that needs it, and shared by
      // later ones.
      static const MimeTypes kTypes;
      response.content_type = WithTextCharset(kTypes.TypeOf(request.path));
    }
    response.SetFile(root + request.path);
  };
}

// Tue, 14 Nov 2023 22:13:20 GMT: 0x17979cfe362a0000 nanoseconds.
constexpr std::int64_t kModified = 1700000000;

// The lines every file answer of a file modified at kModified carries
// between Content-Length and the end of its header.
std::string ValidatorLines(const std::string& size_hex) {
  // The ETag is the modification time in nanoseconds and the file size, both in hex, so a 9-byte
  // file ends in "-9". Date changes from run to run and is expected as the "(now)" that
  // WithDateMarked leaves. Callers add the empty line that ends the header.
  return "Cache-control: no-cache\r\nDate: (now)\r\nETag: \"17979cfe362a0000-" + size_hex +
         "\"\r\nAccept-Ranges: bytes\r\nServer: Larkspire\r\n"
         "Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT\r\n";
}

std::string RequestFor(const std::string& method, const std::string& target) {
  return method + " " + target + " HTTP/1.1\r\nHost: h\r\n\r\n";
}

TEST(FileBody, WritesHeaderWithTypeAndLengthThenTheBytes) {
  TempDir dir;
  // The time has to be fixed, since both ETag and Last-Modified are compared as exact text.
  larkspire::testing::SetModified(dir.Write("page.html", "<p>hi</p>"), kModified);
  testing::TestServer server(SendFrom(dir));
  EXPECT_EQ(WithDateMarked(SendRaw(server.Port(), RequestFor("GET", "/page.html")).raw),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n"
            "Content-Length: 9\r\n" + ValidatorLines("9") + "\r\n<p>hi</p>");
  EXPECT_EQ(WithDateMarked(SendRaw(server.Port(), RequestFor("GET", "/page.html?keep-type")).raw),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/x-kept\r\n"
            "Content-Length: 9\r\n" + ValidatorLines("9") + "\r\n<p>hi</p>");
  // HEAD must give the same header as GET, the length of 9 included, with nothing after the empty
  // line.
  EXPECT_EQ(WithDateMarked(SendRaw(server.Port(), RequestFor("HEAD", "/page.html")).raw),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n"
            "Content-Length: 9\r\n" + ValidatorLines("9") + "\r\n");
}

TEST(FileBody, EmptyFile) {
  TempDir dir;
  larkspire::testing::SetModified(dir.Write("empty.unknownext", ""), kModified);
  testing::TestServer server(SendFrom(dir));
  EXPECT_EQ(WithDateMarked(SendRaw(server.Port(), RequestFor("GET", "/empty.unknownext")).raw),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: application/octet-stream\r\n"
            "Content-Length: 0\r\n" + ValidatorLines("0") + "\r\n");
}

TEST(FileBody, AFileThatCannotBeOpenedGivesA500BeforeAnythingIsWritten) {
  TempDir dir;
  dir.Mkdir("folder");
  testing::TestServer server(SendFrom(dir));
  // A folder needs a case of its own: on Linux, open() for reading succeeds on a folder, so a
  // successful open alone does not show that there is a file to send.
  struct Case {
    const char* path;
    const char* reason;
  } cases[] = {{"/missing.txt", "No such file or directory"}, {"/folder", "Is a directory"}};
  for (const auto& c : cases) {
    auto response = SendRaw(server.Port(), RequestFor("GET", c.path));
    EXPECT_EQ(response.status_code, 500) << c.path;
    EXPECT_EQ(response.body, "Cannot open file \"" + dir.Str() + c.path + "\". " + c.reason);
    EXPECT_EQ(response.Header("Content-Type"), "text/plain; charset=UTF-8");
  }
}

// Reads a response off the connection, keeping the header and counting the
// body; the last `tail_size` body bytes are kept too.
struct CountedResponse {
  // Ends with the empty line, which is kept.
  std::string header;
  std::uint64_t body_bytes = 0;
  std::string tail;
};

// Reads until the server closes, an error occurs or 20 seconds pass without data. It does not
// report which of these happened; a transfer cut short shows only as a `body_bytes` that is too
// small.
CountedResponse ReadCounted(int fd, std::size_t tail_size) {
  CountedResponse result;
  std::vector<char> buffer(1 << 20);
  bool in_header = true;
  while (true) {
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, 20000) != 1) break;
    ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got <= 0) break;
    std::string_view piece(buffer.data(), static_cast<std::size_t>(got));
    if (in_header) {
      // The header may arrive in several pieces, so it is gathered until the empty line is found.
      // The piece that completes it can already hold the start of the body.
      result.header.append(piece);
      auto end = result.header.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      piece = std::string_view(result.header).substr(end + 4);
      // `piece` now points into `result.header`, so the body bytes are copied out before the
      // resize below cuts them off.
      std::string rest(piece);
      result.header.resize(end + 4);
      in_header = false;
      result.body_bytes += rest.size();
      result.tail = rest;
      continue;
    }
    result.body_bytes += piece.size();
    result.tail.append(piece);
    // Trimming only above twice the wanted size avoids an erase for each small piece, and still
    // keeps memory bounded over a body of gigabytes. For a tail of 21 bytes, it waits until more
    // than 42 are held.
    if (result.tail.size() > 2 * tail_size) result.tail.erase(0, result.tail.size() - tail_size);
  }
  // The loop may leave more than was asked for, so the tail gets its exact size here.
  if (result.tail.size() > tail_size) result.tail.erase(0, result.tail.size() - tail_size);
  return result;
}

TEST(FileBody, SparseFileLargerThanFourGiB) {
  TempDir dir;
  // 4,295,032,835 bytes. A size cut to 32 bits would come out as 65,539, so a wrong length or an
  // early end could not go unnoticed.
  constexpr std::uint64_t kSize = (4ull << 30) + 65536 + 3;
  const std::string marker = "END-OF-LARGE-FILE";
  auto path = dir.Path() / "large.bin";
  {
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Extends the file without writing data. The gap reads as zeros, and where the file system
    // supports sparse files it takes up almost no disk space.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
    // The marker fills the last 17 bytes, so it arrives only if offsets beyond 4 GiB are read
    // correctly.
    auto at = static_cast<off_t>(kSize - marker.size());
    ASSERT_EQ(::pwrite(fd, marker.data(), marker.size(), at), static_cast<ssize_t>(marker.size()));
    ::close(fd);
  }
  testing::TestServer server(SendFrom(dir));
  ClientSocket client(server.Port());
  client.Send(RequestFor("GET", "/large.bin"));
  auto response = ReadCounted(client.Fd(), marker.size() + 4);
  EXPECT_NE(response.header.find("Content-Length: " + std::to_string(kSize) + "\r\n"),
            std::string::npos)
      << response.header;
  EXPECT_NE(response.header.find("Content-Type: application/octet-stream\r\n"), std::string::npos);
  EXPECT_EQ(response.body_bytes, kSize);
  // The four zero bytes before the marker come from the gap and show that the end of the file is
  // neither shifted nor repeated.
  EXPECT_EQ(response.tail, std::string(4, '\0') + marker);
}

}  // namespace
}  // namespace larkspire::http
