// A file that disappears after the handler has taken its size: the header is
// already on its way, no byte of the file follows, and no 500 answer either.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "support/test_support.h"
#include "test_server.h"

namespace larkspire::http {
namespace {

using larkspire::testing::ClientSocket;
using larkspire::testing::TempDir;

TEST(FileBody, AFileGoneAfterTheHeaderEndsTheConnectionWithoutItsBytes) {
  TempDir dir;
  auto path = dir.Write("gone.txt", "hello");
  larkspire::testing::SetModified(path, 1700000000);
  testing::TestServer server([&](Connection& connection, Request&,
                                 Response& response) {
    // Fill the connection's buffers, so that the header has to wait until
    // the client reads.
    const std::string filler(65536, 'f');
    while (::send(connection.Socket(), filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >
           0) {
    }
    response.content_type = "text/plain; charset=UTF-8";
    response.SetFile(path.string());
  });

  // The handler opens the file to take its size; from then on the header has
  // to wait for the client, which removes the file before reading.
  int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, path.c_str(), IN_OPEN), 0);
  ClientSocket client(server.Port());
  client.Send("GET /gone.txt HTTP/1.1\r\nHost: h\r\n\r\n");
  pollfd waiting{watch, POLLIN, 0};
  ASSERT_EQ(::poll(&waiting, 1, 10000), 1) << "the file was never opened";
  std::filesystem::remove(path);
  ::close(watch);

  std::string received = client.ReadAll();
  auto header = received.find("HTTP/1.1 ");
  ASSERT_NE(header, std::string::npos);
  EXPECT_EQ(larkspire::testing::WithDateMarked(received.substr(header)),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain; charset=UTF-8\r\n"
            "Content-Length: 5\r\nCache-control: no-cache\r\nDate: (now)\r\n"
            "ETag: \"17979cfe362a0000-5\"\r\n"
            "Accept-Ranges: bytes\r\nServer: Larkspire\r\n"
            "Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT\r\n\r\n");
}

}  // namespace
}  // namespace larkspire::http
