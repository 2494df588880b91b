// What the handler sees of a request sent over loopback, and which requests
// are answered by closing the connection.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

#include "http/request_reader.h"
#include "support/test_support.h"
#include "test_server.h"

namespace larkspire::http {
namespace {

using larkspire::testing::ClientSocket;
using larkspire::testing::SendRaw;
using Fields = std::map<std::string, std::string>;

// The handler answers with the request record, one "name=value" line each.
void EchoRequest(Connection& connection, Request& request,
                  Response& response) {
  std::ostringstream out;
  out << "Method=" << request.method << "\nURI=" << request.uri << "\nPath=" << request.path
      << "\nQuery=" << request.query << "\nProtocol=" << request.protocol_version
      << "\nHost=" << request.host << "\nContentType=" << request.content_type
      << "\nContentLength=" << request.content_length << "\nUser=" << request.auth_user
      << "\nPassword=" << request.auth_password
      << "\nCredentials=" << (request.basic_credentials ? "basic" : "none") << "\nBody=" << (request.body ? request.body->View() : std::string_view())
      << "\nHasBody=" << (request.body ? "yes" : "no")
      << "\nPeer=" << request.peer_address << "\nLocalPort=" << connection.LocalPort()
      << "\nHeaders=";
  for (std::size_t i = 0; i < request.headers.Count(); ++i) {
    out << (i ? "|" : "") << request.headers[i];
  }
  response.content_type = "text/plain";
  response.body = out.str();
}

Fields FieldsOf(const std::string& body) {
  Fields fields;
  std::istringstream in(body);
  std::string line;
  while (std::getline(in, line)) {
    auto equals = line.find('=');
    fields[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return fields;
}

std::string Repeated(char c, std::size_t count) { return std::string(count, c); }

std::string ManyHeaders(std::size_t count) {
  std::string lines;
  for (std::size_t i = 0; i < count; ++i) lines += "X-" + std::to_string(i) + ": v\r\n";
  return lines;
}

// `count` header lines of `length` bytes each, line endings not counted.
std::string LargeLines(std::size_t count, std::size_t length) {
  std::string lines;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = "X-" + std::to_string(i) + ": ";
    lines += name + std::string(length - name.size(), 'v') + "\r\n";
  }
  return lines;
}

struct ParseCase {
  std::string name;
  std::string request;
  Fields expected;           // empty: the connection closes without a response
  bool half_close = false;   // the client shuts its sending side after the request
};

void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.name; }


class RequestParsing : public ::testing::TestWithParam<ParseCase> {
 protected:
  static void SetUpTestSuite() { server_ = new testing::TestServer(EchoRequest); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static testing::TestServer* server_;
};

testing::TestServer* RequestParsing::server_ = nullptr;

TEST_P(RequestParsing, HandlerSeesTheRecord) {
  const auto& c = GetParam();
  auto response = SendRaw(server_->Port(), c.request, c.half_close, std::chrono::seconds(5));
  if (c.expected.empty()) {
    EXPECT_EQ(response.raw, "") << "expected a close without response";
    return;
  }
  ASSERT_EQ(response.status_code, 200) << response.raw;
  Fields seen = FieldsOf(response.body);
  for (const auto& [name, value] : c.expected) EXPECT_EQ(seen[name], value) << name;
  EXPECT_EQ(seen["Peer"], "127.0.0.1");
  EXPECT_EQ(seen["LocalPort"], std::to_string(server_->Port()));
}

const std::string kLongValue = Repeated('v', kMaxLineLength - 3);  // "X: " + value fits exactly

INSTANTIATE_TEST_SUITE_P(
    Requests, RequestParsing,
    ::testing::Values(
        ParseCase{"PlainGet",
                  "GET /index.html HTTP/1.1\r\nHost: localhost:8080\r\nAccept: */*\r\n\r\n",
                  {{"Method", "GET"}, {"Path", "/index.html"}, {"Query", ""},
                   {"Protocol", "HTTP/1.1"}, {"Host", "localhost:8080"}, {"ContentLength", "-1"},
                   {"HasBody", "no"}, {"Body", ""},
                   {"Headers", "Host: localhost:8080|Accept: */*"}}},
        ParseCase{"MethodUpperCasedProtocolAfterLastBlank",
                  "get /a b HTTP/1.0\r\n\r\n",
                  {{"Method", "GET"}, {"URI", "/a b"}, {"Path", "/a b"}, {"Protocol", "HTTP/1.0"}}},
        ParseCase{"ExtraBlanksAroundTheTarget",
                  "GET  /x  HTTP/1.1\r\nHost: h\r\n\r\n",
                  {{"Method", "GET"}, {"Path", "/x"}, {"Protocol", "HTTP/1.1"}}},
        ParseCase{"PathDecodingAndRawQuery",
                  "GET /a%20b/c%zzd+e;x%20y?q=1%20&r=+ HTTP/1.1\r\nHost: h\r\n\r\n",
                  {{"Path", "/a b/cd+e;x%20y"}, {"Query", "q=1%20&r=+"}}},
        ParseCase{"AbsoluteUriGivesHostAndPath",
                  "GET http://example.com:8080/p%41th?x=1 HTTP/1.1\r\nHost: other\r\n\r\n",
                  {{"Host", "example.com:8080"}, {"Path", "/pAth"}, {"Query", "x=1"}}},
        ParseCase{"AbsoluteUriWithoutPath",
                  "GET HTTP://example.com HTTP/1.1\r\nHost: h\r\n\r\n",
                  {{"Host", "example.com"}, {"Path", "/"}}},
        ParseCase{"FoldedHeaderLinesJoin",
                  "GET / HTTP/1.1\r\nX-Long: first\r\n  second\r\n\tthird\r\nHost: h\r\n\r\n",
                  {{"Headers", "X-Long: first second third|Host: h"}, {"Host", "h"}}},
        ParseCase{"BareLineFeedsAreAccepted",
                  "GET /lf HTTP/1.1\nHost: h\n\n",
                  {{"Path", "/lf"}, {"Host", "h"}}},
        ParseCase{"BasicCredentialsSplitAtFirstColon",
                  "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Basic dXNlcjpwYXNzOndvcmQ=\r\n\r\n",
                  {{"User", "user"}, {"Password", "pass:word"}, {"Credentials", "basic"}}},
        ParseCase{"BasicSchemeInAnyCase",
                  "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: basic YWxhZGRpbjo=\r\n\r\n",
                  {{"User", "aladdin"}, {"Password", ""}, {"Credentials", "basic"}}},
        ParseCase{"EmptyBasicCredentialsAreCredentials",
                  "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Basic Og==\r\n\r\n",
                  {{"User", ""}, {"Password", ""}, {"Credentials", "basic"}}},
        // A user without the colon before a password is no credentials,
        // though the user field keeps what was sent.
        ParseCase{"BasicWithoutAColonIsNoCredentials",
                  "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Basic dXNlcg==\r\n\r\n",
                  {{"User", "user"}, {"Password", ""}, {"Credentials", "none"}}},
        // Other schemes and credentials that do not decode are served: the
        // header stays as sent, the user fields empty.
        ParseCase{"OtherAuthorizationSchemePassesThrough",
                  "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer t0k.e-n\r\n\r\n",
                  {{"User", ""}, {"Password", ""}, {"Credentials", "none"}, {"Headers", "Host: h|Authorization: Bearer t0k.e-n"}}},
        ParseCase{"DigestPassesThrough",
                  "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Digest username=\"u\", nonce=\"n\"\r\n\r\n",
                  {{"User", ""}, {"Headers", "Host: h|Authorization: Digest username=\"u\", nonce=\"n\""}}},
        ParseCase{"BrokenBasicCredentialsPassThrough",
                  "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Basic !!!\r\n\r\n",
                  {{"User", ""}, {"Password", ""}, {"Credentials", "none"}, {"Headers", "Host: h|Authorization: Basic !!!"}}},
        ParseCase{"SchemeAloneIsServed",
                  "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer\r\n\r\n",
                  {{"User", ""}, {"Headers", "Host: h|Authorization: Bearer"}}},
        ParseCase{"RequestLineWithoutBlankCloses", "GET\r\n\r\n", {}},
        ParseCase{"LineAtTheLimit",
                  "GET / HTTP/1.1\r\nHost: h\r\nX: " + kLongValue + "\r\n\r\n",
                  {{"Method", "GET"}}},
        ParseCase{"HeaderCountAtTheLimit",
                  "GET / HTTP/1.1\r\nHost: h\r\n" + ManyHeaders(kMaxHeaderLines - 1) + "\r\n",
                  {{"Method", "GET"}}},
        ParseCase{"FormBodyIsKeptAsSent",
                  "POST /f?q=1 HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                  "Content-Length: 7\r\n\r\na=1&b=2",
                  {{"Body", "a=1&b=2"}, {"Query", "q=1"}, {"ContentLength", "7"},
                   {"HasBody", "yes"}, {"ContentType", "application/x-www-form-urlencoded"}}},
        ParseCase{"OtherBodiesLikewise",
                  "POST /f?q=1 HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
                  "Content-Length: 8\r\n\r\n{\"a\":1}\n",
                  {{"Body", "{\"a\":1}"}, {"Query", "q=1"}}},
        // Without a length or a coding there is no body, and the answer comes
        // at once (the client keeps its side open here).
        ParseCase{"PostWithoutLengthHasNoBody",
                  "POST /p HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n",
                  {{"Body", ""}, {"HasBody", "no"}, {"ContentLength", "-1"}}},
        ParseCase{"GetWithoutLengthHasNoBody",
                  "GET / HTTP/1.1\r\nHost: h\r\n\r\nignored", {{"Body", ""}, {"HasBody", "no"}}},
        ParseCase{"EmptyBodyGivesNoStream",
                  "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n",
                  {{"HasBody", "no"}, {"ContentLength", "0"}}},
        ParseCase{"ChunkedBodyIsDecoded",
                  "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "4\r\nWiki\r\nA;note=x\r\npedia in c\r\n0\r\n\r\n",
                  {{"Body", "Wikipedia in c"}, {"HasBody", "yes"}}},
        ParseCase{"RepeatedEqualLengthsAreOne",
                  "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok",
                  {{"Body", "ok"}}},
        ParseCase{"NonNumericLengthCloses",
                  "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: abc\r\n\r\n", {}},
        ParseCase{"NegativeLengthCloses",
                  "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", {}},
        ParseCase{"OverflowingLengthCloses",
                  "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999999999999\r\n\r\n", {}},
        ParseCase{"DifferentLengthsClose",
                  "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc", {}},
        ParseCase{"LengthWithChunkedCloses",
                  "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "3\r\nabc\r\n0\r\n\r\n",
                  {}},
        ParseCase{"UnknownTransferCodingCloses",
                  "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\nabc", {}},
        ParseCase{"ChunkedInAnyCase",
                  "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
                  {{"Body", "ok"}}},
        ParseCase{"CodingBeforeChunkedCloses",
                  "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
                  "2\r\nok\r\n0\r\n\r\n",
                  {}},
        ParseCase{"CodingAfterChunkedCloses",
                  "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, identity\r\n\r\n"
                  "2\r\nok\r\n0\r\n\r\n",
                  {}},
        ParseCase{"TwoTransferEncodingLinesClose",
                  "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n"
                  "\r\n2\r\nok\r\n0\r\n\r\n",
                  {}},
        ParseCase{"TwoChunkedLinesClose",
                  "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"
                  "\r\n2\r\nok\r\n0\r\n\r\n",
                  {}},
        ParseCase{"BlankBeforeColonCloses",
                  "POST / HTTP/1.1\r\nHost: h\r\nContent-Length : 3\r\n\r\nabc", {}},
        ParseCase{"TabBeforeColonCloses",
                  "GET / HTTP/1.1\r\nHost\t: h\r\n\r\n", {}},
        ParseCase{"BlankInsideTheNameCloses",
                  "GET / HTTP/1.1\r\nHost: h\r\nX Y: h\r\n\r\n", {}},
        ParseCase{"BlankAfterTheColonIsFine",
                  "GET / HTTP/1.1\r\nHost:   h  \r\n\r\n", {{"Host", "h"}}},
        ParseCase{"BareCarriageReturnInAValueCloses",
                  "GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n", {}},
        ParseCase{"NulInAValueCloses",
                  std::string("GET / HTTP/1.1\r\nHost: a\0b\r\n\r\n", 29), {}},
        ParseCase{"BareCarriageReturnInTheTargetCloses",
                  "GET http://a\rb/ HTTP/1.1\r\nHost: h\r\n\r\n", {}},
        ParseCase{"NulInTheTargetCloses",
                  std::string("GET http://a\0b/ HTTP/1.1\r\nHost: h\r\n\r\n", 37), {}},
        ParseCase{"OneEmptyLineBeforeTheRequestIsSkipped",
                  "\r\nGET /one HTTP/1.1\r\nHost: h\r\n\r\n", {{"Path", "/one"}}},
        ParseCase{"TwoEmptyLinesBeforeTheRequestAreSkipped",
                  "\r\n\nGET /two HTTP/1.1\r\nHost: h\r\n\r\n", {{"Path", "/two"}}},
        ParseCase{"ThreeEmptyLinesBeforeTheRequestClose",
                  "\r\n\r\n\r\nGET /three HTTP/1.1\r\nHost: h\r\n\r\n", {}}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

TEST(ExpectContinue, AnsweredBeforeTheBodyIsRead) {
  testing::TestServer server(EchoRequest);
  ClientSocket client(server.Port());
  client.Send(
      "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  // The interim answer comes while the body has not been sent.
  std::string interim;
  char buffer[64];
  while (interim.size() < 25) {
    pollfd waiting{client.Fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, 5000), 1) << "no interim answer";
    ssize_t got = ::recv(client.Fd(), buffer, sizeof buffer, 0);
    ASSERT_GT(got, 0);
    interim.append(buffer, static_cast<std::size_t>(got));
  }
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  client.Send("hello");
  auto response = larkspire::testing::ParseResponse(client.ReadAll());
  EXPECT_EQ(response.status_code, 200);
  EXPECT_EQ(FieldsOf(response.body)["Body"], "hello");
}

// Framing HTTP forbids is answered with its status and a small page, the
// handler never called; what HTTP allows goes on to the handler.
TEST(Framing, HostLinesAndVersionsAreCheckedBeforeTheHandler) {
  testing::TestServer server(EchoRequest);
  struct Case {
    std::string request;
    int status;
    std::string status_line;  // for the refused ones
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", 400, "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400, "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", 400, "HTTP/1.1 400 Bad Request"},
      {"GET http://a/ HTTP/1.1\r\n\r\n", 400, "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/9.9\r\nHost: a\r\n\r\n", 505, "HTTP/1.1 505 HTTP Version Not Supported"},
      {"GET / HTTP/2.0\r\nHost: a\r\n\r\n", 505, "HTTP/1.1 505 HTTP Version Not Supported"},
      {"GET / HTTP/0.9\r\n\r\n", 505, "HTTP/1.1 505 HTTP Version Not Supported"},
      {"GET / FOO/1.1\r\nHost: a\r\n\r\n", 400, "HTTP/1.1 400 Bad Request"},
      {"GET / http/1.1\r\nHost: a\r\n\r\n", 400, "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.10\r\nHost: a\r\n\r\n", 400, "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1\r\nHost: a\r\n\r\n", 400, "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1 x\r\nHost: a\r\n\r\n", 400, "HTTP/1.1 400 Bad Request"},
      // A Host line, or an absolute target's authority, that is no
      // authority, whatever the other says.
      {"GET / HTTP/1.1\r\nHost: a@b\r\n\r\n", 400, "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.0\r\nHost: a:99999\r\n\r\n", 400, "HTTP/1.1 400 Bad Request"},
      {"GET http://a@b/ HTTP/1.1\r\nHost: b\r\n\r\n", 400, "HTTP/1.1 400 Bad Request"},
      {"GET http://[::1]x/ HTTP/1.1\r\nHost: b\r\n\r\n", 400, "HTTP/1.1 400 Bad Request"},
      {"GET http://b/ HTTP/1.1\r\nHost: a%2e\r\n\r\n", 400, "HTTP/1.1 400 Bad Request"},
      {"GET http:///x HTTP/1.1\r\nHost: b\r\n\r\n", 400, "HTTP/1.1 400 Bad Request"},
      // Allowed: one Host line in either version, none in HTTP/1.0.
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 200, ""},
      {"GET / HTTP/1.1\r\nHost: [::1]:\r\n\r\n", 200, ""},
      {"GET / HTTP/1.1\r\nHost:\r\n\r\n", 200, ""},
      {"GET http://b:1/x HTTP/1.1\r\nHost: a\r\n\r\n", 200, ""},
      {"GET / HTTP/1.0\r\n\r\n", 200, ""},
      {"GET / HTTP/1.0\r\nHost: a\r\n\r\n", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto response = SendRaw(server.Port(), c.request, false, std::chrono::seconds(5));
    ASSERT_TRUE(response.parsed) << response.raw;
    EXPECT_EQ(response.status_code, c.status);
    if (c.status == 200) {
      EXPECT_EQ(FieldsOf(response.body)["Method"], "GET");
      continue;
    }
    EXPECT_EQ(response.status_line, c.status_line);
    EXPECT_EQ(response.Header("Connection"), "close");
    EXPECT_EQ(response.Header("Content-Length"), std::to_string(response.body.size()));
    EXPECT_NE(response.body.find(c.status_line.substr(9)), std::string::npos) << response.body;
    EXPECT_EQ(response.body.find("Method="), std::string::npos);
  }
}

// A body over the limit is refused at once: the client has sent only the
// header, and the answer comes without a byte of the body read.
TEST(BodyLimit, TooLargeIsAnsweredAtOnce) {
  testing::TestServer server(EchoRequest);
  for (const char* request :
       {"POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 2147483648\r\n\r\n",
        "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 2147483648\r\nExpect: 100-continue\r\n\r\n"}) {
    ClientSocket client(server.Port());
    client.Send(request);
    auto response = larkspire::testing::ParseResponse(client.ReadAll(std::chrono::seconds(5)));
    EXPECT_EQ(response.status_line, "HTTP/1.1 413 Payload Too Large") << request;
    EXPECT_EQ(response.Header("Content-Length"), "0");
    EXPECT_TRUE(larkspire::testing::ImfFixdateSeconds(response.Header("Date").value_or("")))
        << response.raw;
    // The bytes the session wrote by hand before the answer became a
    // response like the others.
    EXPECT_EQ(larkspire::testing::WithDateMarked(response.raw),
              "HTTP/1.1 413 Payload Too Large\r\nConnection: close\r\nContent-Length: 0\r\n"
              "Date: (now)\r\nServer: Larkspire\r\n\r\n");
  }
}

// A head over the limits is answered, not cut: 414 for the request line, 431
// for a header line (folded lines joined), too many of them or too many
// bytes of them together, each with a
// small page, then the connection closes; the handler never sees it, and
// the answer is told like any other.
TEST(HeadOverTheLimits, IsAnsweredWithAPageAndTheConnectionCloses) {
  std::atomic<int> handled{0};
  testing::TestServer server([&](Connection&, Request&, Response&) { ++handled; });
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> answered;  // guarded by mutex
  server.HttpServer().SetActive(false);
  server.HttpServer().on_answered = [&](const Connection&, const Request& request, int status) {
    std::lock_guard lock(mutex);
    answered.emplace_back(status, request.method + " " + request.uri);
  };
  server.HttpServer().SetActive(true);
  const std::uint16_t port = server.HttpServer().BoundPorts().front();
  const struct {
    const char* name;
    std::string request;
    int status;
    const char* status_line;
    const char* logged;
  } cases[] = {
      {"request line", "GET /" + Repeated('a', kMaxLineLength) + " HTTP/1.1\r\n\r\n", 414,
       "HTTP/1.1 414 URI Too Long", "GET "},
      {"header line", "GET /h HTTP/1.1\r\nX: " + kLongValue + "v\r\n\r\n", 431,
       "HTTP/1.1 431 Request Header Fields Too Large", "GET /h"},
      {"folded line", "GET /f HTTP/1.1\r\nX: " + kLongValue + "\r\n more\r\n\r\n", 431,
       "HTTP/1.1 431 Request Header Fields Too Large", "GET /f"},
      {"header count", "GET /c HTTP/1.1\r\n" + ManyHeaders(kMaxHeaderLines + 1) + "\r\n", 431,
       "HTTP/1.1 431 Request Header Fields Too Large", "GET /c"},
      // Five lines of 14 KiB: each under the line limit, together over the head's.
      {"head size", "GET /s HTTP/1.1\r\nHost: h\r\n" + LargeLines(5, 14 * 1024) + "\r\n", 431,
       "HTTP/1.1 431 Request Header Fields Too Large", "GET /s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response = SendRaw(port, c.request, false, std::chrono::seconds(10));
    ASSERT_TRUE(response.parsed) << response.raw;
    EXPECT_EQ(response.status_line, c.status_line);
    EXPECT_EQ(response.Header("Connection"), "close");
    EXPECT_EQ(response.Header("Content-Type"), "text/html; charset=UTF-8");
    EXPECT_EQ(response.Header("Content-Length"), std::to_string(response.body.size()));
    EXPECT_TRUE(response.body.starts_with("<HTML><HEAD><TITLE>" + std::to_string(c.status)))
        << response.body;
  }
  EXPECT_EQ(handled, 0);
  ASSERT_TRUE(testing::Eventually([&] {
    std::lock_guard lock(mutex);
    return answered.size() == std::size(cases);
  }));
  std::lock_guard lock(mutex);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(answered[i], std::make_pair(cases[i].status, std::string(cases[i].logged)));
  }
}

}  // namespace
}  // namespace larkspire::http
