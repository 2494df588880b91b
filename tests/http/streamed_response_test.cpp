// Answers written while their body is made (StreamedResponse), bodies held
// in a file, and what a connection tells of a client that has gone.
#include "http/streamed_response.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/request_body.h"
#include "support/test_support.h"
#include "test_server.h"

namespace larkspire::http {
namespace {

using larkspire::testing::Dechunk;
using larkspire::testing::RawResponse;
using larkspire::testing::SendRaw;

// More than a body keeps in memory: held in a file.
const std::string kLong = [] {
  std::string text;
  // Appends 0, 1, 2 and so on as digits ("0123456789101112..."), so bytes lost or out of order
  // show in a comparison. The last number may carry the text a few digits past the bound, so tests
  // compare with kLong.size() and not with the bound.
  for (std::size_t i = 0; text.size() < kBodyMemoryBytes + 3; ++i) text += std::to_string(i);
  return text;
}();

// It is the length of `bytes` alone that puts the body in a file: a text within kBodyMemoryBytes
// would stay in memory and test something else.
std::unique_ptr<Stream> HeldInAFile(const std::string& bytes) {
  auto stream = std::make_unique<RequestBody>();
  stream->Write(bytes.data(), bytes.size());
  return stream;
}

// One answer and what the client must see of it. `body` is compared with the raw bytes after the
// header, so for a chunked answer it includes the chunk sizes and the last chunk.
struct StreamCase {
  std::string name;
  std::string method;
  std::string version;
  int status;
  std::function<void(Response&)> hold;  // what the response holds at Begin
  std::vector<std::string> pieces;      // sent after Begin
  // nullopt means that the header must be absent.
  std::optional<std::string> transfer_encoding;
  std::string body;  // the bytes after the header
};

// Found by googletest through the argument's namespace; a failure then names the case instead of
// dumping its bytes.
void PrintTo(const StreamCase& c, std::ostream* out) { *out << c.name; }

class StreamedAnswers : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StreamedAnswers, CarryTheirBodyFramedForTheClient) {
  const StreamCase& c = GetParam();
  testing::TestServer server([&](Connection& connection, Request& request, Response& response) {
    // Told of the version and of HEAD up front, as these decide the framing and whether a body
    // goes out at all.
    StreamedResponse stream(connection, request.protocol_version, request.method == "HEAD");
    response.SetStatus(c.status);
    response.content_type = "text/plain";
    // Status, type and held body are set before Begin, which sends the head and then what is held:
    // "ab" comes out ahead of the pieces.
    c.hold(response);
    stream.Begin(response);
    // An empty piece must send nothing: as a chunk it would have size 0, which ends a chunked
    // body, and "de" after it would be lost.
    for (const std::string& piece : c.pieces) stream.Send(piece);
    stream.End();
    response.written = true;
  });
  const RawResponse response =
      SendRaw(server.Port(), c.method + " / " + c.version + "\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(response.parsed) << response.raw.substr(0, 300);
  EXPECT_EQ(response.status_code, c.status);
  EXPECT_EQ(response.Header("Transfer-Encoding"), c.transfer_encoding);
  // The length is not known when the head goes out, so the body ends with the last chunk or, for
  // HTTP/1.0, with the close.
  EXPECT_EQ(response.Header("Content-Length"), std::nullopt);
  EXPECT_EQ(response.Header("Connection"), "close");
  // Written once, by the stream: the session adds nothing after it.
  EXPECT_EQ(response.body, c.body);
}

void HoldText(Response& response) { response.body = "ab"; }
void HoldNothing(Response&) {}
void HoldLong(Response& response) { response.body_stream = HeldInAFile(kLong); }

// The expected chunked form, with sizes in hex: {"ab", "c"} gives
// "2\r\nab\r\n1\r\nc\r\n0\r\n\r\n". Pass no empty chunk, as it would read as the end.
std::string Chunked(const std::vector<std::string>& chunks) {
  std::string text;
  char size[32];
  for (const std::string& chunk : chunks) {
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    text += size + chunk + "\r\n";
  }
  return text + "0\r\n\r\n";
}

// HTTP/1.1 answers are chunked and HTTP/1.0 ones plain. HEAD keeps the Transfer-Encoding header
// but has no body; 204 and 304 have neither, even when text is held or sent. Test names are taken
// from `name`, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamedAnswers,
    ::testing::Values(
        StreamCase{"http11",
                   "GET",
                   "HTTP/1.1",
                   200,
                   HoldText,
                   {"c", "", "de"},
                   "chunked",
                   Chunked({"ab", "c", "de"})},
        StreamCase{"http11_nothing_held",
                   "GET",
                   "HTTP/1.1",
                   200,
                   HoldNothing,
                   {"c"},
                   "chunked",
                   Chunked({"c"})},
        StreamCase{"http11_held_in_a_file",
                   "GET",
                   "HTTP/1.1",
                   200,
                   HoldLong,
                   {"end"},
                   "chunked",
                   Chunked({kLong, "end"})},
        StreamCase{
            "http10", "GET", "HTTP/1.0", 200, HoldText, {"c", "", "de"}, std::nullopt, "abcde"},
        StreamCase{"http10_held_in_a_file",
                   "GET",
                   "HTTP/1.0",
                   200,
                   HoldLong,
                   {"end"},
                   std::nullopt,
                   kLong + "end"},
        StreamCase{"head", "HEAD", "HTTP/1.1", 200, HoldText, {"c"}, "chunked", ""},
        StreamCase{"no_content", "GET", "HTTP/1.1", 204, HoldText, {"c"}, std::nullopt, ""},
        StreamCase{"not_modified", "GET", "HTTP/1.1", 304, HoldNothing, {"c"}, std::nullopt, ""}),
    [](const auto& info) { return info.param.name; });

TEST(HeldInAFile, ABodyStreamInAFileGoesOutWithItsLength) {
  testing::TestServer server(
      [](Connection&, Request&, Response& response) { response.body_stream = HeldInAFile(kLong); });
  // HEAD must announce the same length as GET while sending no body.
  for (const std::string method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    const RawResponse response = SendRaw(server.Port(), method + " / HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(response.parsed) << response.raw.substr(0, 300);
    EXPECT_EQ(response.Header("Content-Length"), std::to_string(kLong.size()));
    EXPECT_EQ(response.body, method == "GET" ? kLong : "");
  }
}

TEST(Chunks, ReadBackAsWritten) {
  EXPECT_EQ(Dechunk(Chunked({"ab", kLong})), "ab" + kLong);
  EXPECT_EQ(Dechunk("2\r\nab\r\n"), std::nullopt) << "no last chunk";
  // Three bytes from "ab\r\n" are "ab\r", and the "\n0" after them is not the line end a chunk
  // needs.
  EXPECT_EQ(Dechunk("3\r\nab\r\n0\r\n\r\n"), std::nullopt) << "a chunk cut short";
}

// A connected pair over loopback: the server's end as a Connection, the
// client's as a plain socket.
struct LoopbackPair {
  LoopbackPair() {
    platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
    // The port stays 0, so the system picks a free one; getsockname reads it back into `address`
    // for the connect below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener.Get(), 1);
    ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &size);
    client = platform::UniqueFd(::socket(AF_INET, SOCK_STREAM, 0));
    // The system completes the connection from the listen queue, so one thread can connect first
    // and accept afterwards; the other way round accept would block. A fatal ASSERT cannot be used
    // in a constructor.
    EXPECT_EQ(::connect(client.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    server = std::make_unique<Connection>(
        platform::UniqueFd(::accept(listener.Get(), nullptr, nullptr)), "127.0.0.1", 1, 2);
  }
  platform::UniqueFd client;
  std::unique_ptr<Connection> server;
};

// Unread bytes from the client do not count as gone, but a half-close does, though such a client
// could still read.
TEST(PeerGone, TellsAClientThatHasClosedOrResetFromOneThatWaits) {
  const struct {
    const char* name;
    std::function<void(platform::UniqueFd&)> client_does;
    bool gone;
  } cases[] = {
      {"waits", [](platform::UniqueFd&) {}, false},
      {"sends more", [](platform::UniqueFd& fd) { ::send(fd.Get(), "x", 1, 0); }, false},
      {"half-closes", [](platform::UniqueFd& fd) { ::shutdown(fd.Get(), SHUT_WR); }, true},
      {"closes", [](platform::UniqueFd& fd) { fd = platform::UniqueFd(); }, true},
      {"resets",
       [](platform::UniqueFd& fd) {
         // Lingering on with a time of 0 makes the close below send a reset instead of an orderly
         // end.
         const linger abortive{1, 0};
         ::setsockopt(fd.Get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
         fd = platform::UniqueFd();
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPair pair;
    EXPECT_FALSE(pair.server->PeerGone());
    c.client_does(pair.client);
    // What the client did takes a moment to reach the server's socket, so the answer is polled
    // for.
    EXPECT_TRUE(testing::Eventually([&] { return pair.server->PeerGone() == c.gone; }));
    // A client that stays passes the poll at its first look, perhaps before its byte has arrived;
    // the second look after 50 ms catches a late change.
    if (!c.gone) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_FALSE(pair.server->PeerGone());
    }
  }
}

}  // namespace
}  // namespace larkspire::http
