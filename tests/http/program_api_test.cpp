// What the program's PHP worker processes use of the server: the accept
// gate, the connection threads' stack size, connections and answers handed
// to the listener, and the look at what a socket holds of a head.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "http/head_reader.h"
#include "http/pending_answer.h"
#include "platform/unique_fd.h"
#include "support/test_support.h"
#include "test_server.h"

namespace larkspire::http {
namespace {

using larkspire::testing::ClientSocket;
using larkspire::testing::Eventually;
using larkspire::testing::HttpGet;
using namespace std::chrono_literals;

constexpr std::string_view kGet = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// Activates `server`, set up by the test, on 127.0.0.1 and a port the
// system picks.
std::uint16_t Activate(Server& server) {
  server.server_software = testing::kServerSoftware;
  server.bindings.clear();
  Binding& binding = server.AddBinding();
  binding.address = "127.0.0.1";
  binding.port = 0;
  server.SetActive(true);
  return server.BoundPorts().at(0);
}

// Whether a byte arrives on `client` within `timeout`.
bool Answered(const ClientSocket& client, std::chrono::milliseconds timeout) {
  timeval limit{0, static_cast<suseconds_t>(std::chrono::microseconds(timeout).count())};
  ::setsockopt(client.Fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char byte = 0;
  return ::recv(client.Fd(), &byte, 1, MSG_PEEK) == 1;
}

TEST(AcceptGate, WhileClosedConnectionsWaitQueuedAndTheWakeLetsThemIn) {
  std::atomic<bool> open{true};
  platform::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  ASSERT_TRUE(wake);
  // "/hold" waits until released, so that its thread finishes (and looks
  // for more work) only once the gate has closed.
  std::mutex mutex;  // guards held and released
  std::condition_variable changed;
  bool held = false;
  bool released = false;
  Server server;
  server.handler = [&](Connection&, Request& request, Response& response) {
    if (request.path == "/hold") {
      std::unique_lock lock(mutex);
      held = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
    }
    response.body = "ok";
  };
  server.accept_gate = {[&] { return open.load(); }, wake.Get()};
  const std::uint16_t port = Activate(server);

  ClientSocket holding(port);
  holding.Send("GET /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return held; }));
  }
  open = false;
  ClientSocket waiting(port);  // the system completes the handshake: queued
  waiting.Send(kGet);
  {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  EXPECT_NE(holding.ReadAll().find("ok"), std::string::npos);
  // Neither the event loop nor the thread that has just finished takes it.
  EXPECT_FALSE(Answered(waiting, 500ms));
  EXPECT_TRUE(Eventually([&] { return server.ConnectionCount() == 0; }));
  EXPECT_FALSE(Answered(waiting, 100ms));

  open = true;
  std::uint64_t one = 1;
  ASSERT_EQ(::write(wake.Get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
  const std::string answer = waiting.ReadAll();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  // The wake was read: the descriptor no longer reads as readable.
  EXPECT_TRUE(Eventually([&] {
    std::uint64_t count = 0;
    return ::read(wake.Get(), &count, sizeof count) < 0 && errno == EAGAIN;
  }));
}

// The stack size of the thread calling it.
std::size_t OwnStackBytes() {
  pthread_attr_t attributes;
  if (::pthread_getattr_np(::pthread_self(), &attributes) != 0) return 0;
  std::size_t size = 0;
  ::pthread_attr_getstacksize(&attributes, &size);
  ::pthread_attr_destroy(&attributes);
  return size;
}

TEST(ConnectionThreads, HaveTheStackSizeAsked) {
  // Larger than the usual default (8 MiB), so that the default cannot pass.
  constexpr std::size_t kAsked = 40u << 20;
  for (std::size_t asked : {kAsked, std::size_t{0}}) {
    std::atomic<std::size_t> seen{0};
    Server server;
    server.handler = [&](Connection&, Request&, Response& response) {
      seen = OwnStackBytes();
      response.body = "ok";
    };
    server.thread_stack_bytes = asked;
    const std::uint16_t port = Activate(server);
    EXPECT_EQ(HttpGet(port, "/").status_code, 200);
    if (asked != 0) {
      EXPECT_GE(seen.load(), kAsked);
    } else {
      EXPECT_GT(seen.load(), 0u);
      EXPECT_LT(seen.load(), kAsked);
    }
  }
}

// A connection accepted here, as a worker process accepts one: the
// client's end and the server's, as a Connection.
struct AcceptedPair {
  std::unique_ptr<ClientSocket> client;
  std::unique_ptr<Connection> server;
};

AcceptedPair Accept() {
  platform::UniqueFd listening(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(listening.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(listening.Get(), 1), 0);
  EXPECT_EQ(::getsockname(listening.Get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  AcceptedPair pair;
  pair.client = std::make_unique<ClientSocket>(ntohs(address.sin_port));
  platform::UniqueFd accepted(::accept4(listening.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_TRUE(accepted);
  pair.server = std::make_unique<Connection>(std::move(accepted), "127.0.0.1", 1, 2);
  return pair;
}

// Receives what has arrived within a short while, at most `count` bytes.
std::string ReceiveSome(int socket, std::size_t count) {
  std::string bytes(count, '\0');
  pollfd readable{socket, POLLIN, 0};
  if (::poll(&readable, 1, 5000) != 1) return {};
  const ssize_t got = ::recv(socket, bytes.data(), count, 0);
  bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return bytes;
}

TEST(Adopt, AConnectionReadElsewhereIsServedFromTheBytesReadThere) {
  const std::string request =
      "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
  const std::size_t head_end = request.find("\r\n\r\n") + 4;
  Server server;
  server.handler = [](Connection&, Request& request, Response& response) {
    response.body = request.path + " " + (request.body ? std::string(request.body->View()) : "");
  };
  Activate(server);
  // Where the worker stopped reading: within the request line, within the
  // header, after the whole head, within the body, after the whole request.
  for (std::size_t read :
       {std::size_t{0}, std::size_t{7}, head_end - 3, head_end, head_end + 2, request.size()}) {
    SCOPED_TRACE(read);
    AcceptedPair pair = Accept();
    pair.client->Send(request.substr(0, read));
    std::string bytes_read;
    while (bytes_read.size() < read) {
      const std::string got = ReceiveSome(pair.server->Socket(), read - bytes_read.size());
      ASSERT_FALSE(got.empty());
      bytes_read += got;
    }
    server.Adopt(std::move(pair.server), bytes_read);
    pair.client->Send(request.substr(read));
    const auto answer = larkspire::testing::ParseResponse(pair.client->ReadAll());
    EXPECT_EQ(answer.status_code, 200) << answer.raw;
    EXPECT_EQ(answer.body, "/up hello");
  }
  EXPECT_TRUE(Eventually([&] { return server.ConnectionCount() == 0; }));
}

TEST(Adopt, AHeadThatNeverEndsIsClosedAtTheHeaderLimit) {
  Server server;
  server.header_timeout = 300ms;
  Activate(server);
  AcceptedPair pair = Accept();
  server.Adopt(std::move(pair.server), "GET / HT");
  EXPECT_TRUE(pair.client->WaitClosed(5s));
  EXPECT_TRUE(Eventually([&] { return server.ConnectionCount() == 0; }));
}

// A file of `size` bytes that differ from one position to the next.
std::string WriteFile(const std::filesystem::path& path, std::size_t size) {
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    content[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  std::ofstream(path, std::ios::binary) << content;
  return content;
}

TEST(AdoptAnswer, TheRestOfAnAnswerBegunElsewhereArrivesWholeAndIsTold) {
  larkspire::testing::TempDir dir;
  const std::string content = WriteFile(dir.Path() / "big.bin", 4 << 20);
  std::mutex mutex;  // guards told
  std::vector<std::pair<std::string, int>> told;
  Server server;
  server.on_answered = [&](const Connection&, const Request& request, int status) {
    std::lock_guard lock(mutex);
    told.emplace_back(request.path, status);
  };
  Activate(server);

  AcceptedPair pair = Accept();
  // A small send buffer and a client that reads nothing yet: the writer
  // here gets only part of the answer out.
  const int small = 16 * 1024;
  ::setsockopt(pair.server->Socket(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  Response response(testing::kServerSoftware);
  response.SetFile((dir.Path() / "big.bin").string());
  PendingAnswer pending(response, false);
  EXPECT_FALSE(pending.WriteAvailable(*pair.server));
  ASSERT_GT(pending.Sent(), 0u);
  AnswerRest rest = pending.Rest();
  ASSERT_TRUE(rest.file);
  EXPECT_EQ(rest.file_offset + rest.file_length, content.size());
  rest.request.path = "/big.bin";
  rest.status = 200;
  // The rest goes faster with the usual buffer.
  const int usual = 1 << 20;
  ::setsockopt(pair.server->Socket(), SOL_SOCKET, SO_SNDBUF, &usual, sizeof usual);
  server.AdoptAnswer(std::move(pair.server), std::move(rest));

  const auto answer = larkspire::testing::ParseResponse(pair.client->ReadAll(20s));
  EXPECT_EQ(answer.status_code, 200);
  EXPECT_EQ(answer.Header("Content-Length"), std::to_string(content.size()));
  EXPECT_TRUE(answer.body == content) << answer.body.size();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mutex);
    return !told.empty();
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(told, (std::vector<std::pair<std::string, int>>{{"/big.bin", 200}}));
}

TEST(AdoptAnswer, BytesAloneAndAPartOfAFileFromItsOffset) {
  larkspire::testing::TempDir dir;
  const std::string content = WriteFile(dir.Path() / "part.bin", 1000);
  Server server;
  Activate(server);
  AcceptedPair pair = Accept();
  AnswerRest rest;
  rest.bytes = "HTTP/1.1 206 Partial Content\r\nContent-Length: 100\r\n\r\n";
  rest.file.Reset(::open((dir.Path() / "part.bin").c_str(), O_RDONLY | O_CLOEXEC));
  rest.file_offset = 300;
  rest.file_length = 100;
  rest.status = 206;
  rest.linger = true;
  server.AdoptAnswer(std::move(pair.server), std::move(rest));
  EXPECT_EQ(pair.client->ReadAll(), "HTTP/1.1 206 Partial Content\r\nContent-Length: 100\r\n\r\n" +
                                        content.substr(300, 100));

  AcceptedPair bytes_only = Accept();
  AnswerRest text;
  text.bytes = "the rest";
  server.AdoptAnswer(std::move(bytes_only.server), std::move(text));
  EXPECT_EQ(bytes_only.client->ReadAll(), "the rest");
}

TEST(ArrivedHead, TellsWhatOneLookAtTheSocketFound) {
  const std::string server_software = testing::kServerSoftware;
  {
    // Nothing yet, then a part: more is needed, with every byte read.
    AcceptedPair pair = Accept();
    ArrivedHead none = ReadArrivedHead(pair.server->Socket(), "", kMaxBodyBytes, server_software);
    EXPECT_EQ(none.state, ArrivedHead::State::kNeedsMore);
    EXPECT_EQ(none.bytes, "");
    pair.client->Send("GET /a HTTP/1.1\r\n");
    ASSERT_TRUE(Eventually([&] { return pair.server->HasUnreadInput(); }));
    ArrivedHead part = ReadArrivedHead(pair.server->Socket(), "", kMaxBodyBytes, server_software);
    EXPECT_EQ(part.state, ArrivedHead::State::kNeedsMore);
    EXPECT_EQ(part.bytes, "GET /a HTTP/1.1\r\n");
    // The rest, after the bytes read before: whole, with what followed it.
    pair.client->Send("Host: h\r\nContent-Length: 4\r\n\r\nbo");
    ASSERT_TRUE(Eventually([&] { return pair.server->HasUnreadInput(); }));
    ArrivedHead whole =
        ReadArrivedHead(pair.server->Socket(), part.bytes, kMaxBodyBytes, server_software);
    ASSERT_EQ(whole.state, ArrivedHead::State::kComplete);
    EXPECT_EQ(whole.request.path, "/a");
    EXPECT_EQ(whole.request.host, "h");
    EXPECT_EQ(whole.length, 4u);
    EXPECT_FALSE(whole.chunked);
    EXPECT_EQ(whole.bytes, "bo");
  }
  {
    // A refused head comes with its answer.
    AcceptedPair pair = Accept();
    pair.client->Send("GET / HTTP/1.1\r\nX: " + std::string(kMaxLineLength, 'v') + "\r\n\r\n");
    ArrivedHead refused;
    ASSERT_TRUE(Eventually([&] {
      refused =
          ReadArrivedHead(pair.server->Socket(), refused.bytes, kMaxBodyBytes, server_software);
      return refused.state != ArrivedHead::State::kNeedsMore;
    }));
    EXPECT_EQ(refused.state, ArrivedHead::State::kRefused);
    ASSERT_TRUE(refused.answer);
    EXPECT_EQ(refused.answer->Status(), 431);
    EXPECT_EQ(refused.answer->server_software, server_software);
  }
  {
    // A client gone before its head is whole: closed without an answer.
    AcceptedPair pair = Accept();
    pair.client->Send("GET / HT");
    ::shutdown(pair.client->Fd(), SHUT_WR);
    ArrivedHead gone;
    ASSERT_TRUE(Eventually([&] {
      gone = ReadArrivedHead(pair.server->Socket(), gone.bytes, kMaxBodyBytes, server_software);
      return gone.state != ArrivedHead::State::kNeedsMore;
    }));
    EXPECT_EQ(gone.state, ArrivedHead::State::kRefused);
    EXPECT_FALSE(gone.answer);
  }
}

}  // namespace
}  // namespace larkspire::http
