// How a connection ends after its response: the client receives the whole
// response even when it sent more than the server read.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include "support/test_support.h"
#include "test_server.h"

namespace larkspire::http {
namespace {

using larkspire::testing::ClientSocket;
using namespace std::chrono_literals;

// Reads until the server closes; false when the connection was reset.
bool ReadToEnd(int fd, std::string& received) {
  char buffer[65536];
  while (true) {
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, 10000) != 1) return false;
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got == 0) return true;
    if (got < 0) return false;
    received.append(buffer, static_cast<std::size_t>(got));
  }
}

TEST(LingeringClose, UnreadRequestBytesDoNotDestroyTheResponse) {
  const std::string body(4u << 20, 'r');
  testing::TestServer server([&](Connection&, Request&, Response& response) {
    response.body = body;
  });
  ClientSocket client(server.Port());
  // A GET has no body, so the bytes after its header are never read as
  // part of the request.
  client.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n" + std::string(48u << 10, 'j'));
  std::this_thread::sleep_for(200ms);  // the response waits in the buffers meanwhile
  std::string received;
  EXPECT_TRUE(ReadToEnd(client.Fd(), received)) << "reset after " << received.size() << " bytes";
  auto response = larkspire::testing::ParseResponse(received);
  EXPECT_EQ(response.status_code, 200);
  EXPECT_EQ(response.body.size(), body.size());
}

TEST(LingeringClose, AWholeRequestAnsweredEndsTheConnectionWithoutWaitingForTheClient) {
  testing::TestServer server([](Connection&, Request&, Response& response) {
    response.body = "done";
  });
  ClientSocket client(server.Port());
  client.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string received;
  ASSERT_TRUE(ReadToEnd(client.Fd(), received));
  EXPECT_EQ(larkspire::testing::ParseResponse(received).body, "done");
  // The client keeps its end open; nothing is left to read from it, so the
  // server has no reason to wait out the lingering time (two seconds).
  EXPECT_TRUE(testing::Eventually([&] { return server.HttpServer().ConnectionCount() == 0; }, 1000ms));
}

}  // namespace
}  // namespace larkspire::http
