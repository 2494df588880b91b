// The exact bytes of responses, the 500 answer and the default answer.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "http/errors.h"
#include "support/test_support.h"
#include "test_server.h"

namespace larkspire::http {
namespace {

using larkspire::testing::send_raw;
using std::chrono::seconds;
using std::chrono::sys_seconds;

std::string get(const std::string& method, const std::string& path = "/") {
  return method + " " + path + " HTTP/1.1\r\nHost: h\r\n\r\n";
}

struct WriteCase {
  std::string name;
  std::function<void(TIdHTTPResponseInfo&)> fill;
  std::string method;
  std::string expected;
};

void PrintTo(const WriteCase& c, std::ostream* out) { *out << c.name; }


class ResponseBytes : public ::testing::TestWithParam<WriteCase> {};

TEST_P(ResponseBytes, AreExactly) {
  const auto& c = GetParam();
  testing::TestServer server([&](TIdContext&, TIdHTTPRequestInfo&, TIdHTTPResponseInfo& response) {
    c.fill(response);
  });
  EXPECT_EQ(send_raw(server.port(), get(c.method)).raw, c.expected);
}

const sys_seconds kMoment{seconds(784111777)};  // Sun, 06 Nov 1994 08:49:37 GMT

void fill_everything(TIdHTTPResponseInfo& r) {
  r.SetStatusCode(201);
  r.ContentType = "text/plain";
  r.ContentVersion = "1.0";
  r.ContentEncoding = "identity";
  r.ContentLanguage = "pt-BR";
  r.CacheControl = "no-cache";
  r.Date = kMoment;
  r.Expires = kMoment + seconds(60);
  r.Pragma = "no-cache";
  r.CustomHeaders.Add("X-One: 1");
  r.CustomHeaders.Add("Set-Cookie: raw=line");
  r.ContentRange = "bytes 0-3/4";
  r.AcceptRanges = "bytes";
  r.Location = "http://h/x";
  r.LastModified = kMoment - seconds(1);
  r.OutCookies.AddServerCookie("a=1; Path=/; HttpOnly");
  r.OutCookies.AddServerCookie("b=2;Max-Age=0;SameSite=Lax");
  r.TextBody = "body";
}

const char kEverything[] =
    "HTTP/1.1 201 Created\r\n"
    "Connection: close\r\n"
    "Content-Version: 1.0\r\n"
    "Content-Encoding: identity\r\n"
    "Content-Language: pt-BR\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 4\r\n"
    "Cache-control: no-cache\r\n"
    "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
    "Expires: Sun, 06 Nov 1994 08:50:37 GMT\r\n"
    "Pragma: no-cache\r\n"
    "X-One: 1\r\n"
    "Set-Cookie: raw=line\r\n"
    "Content-Range: bytes 0-3/4\r\n"
    "Accept-Ranges: bytes\r\n"
    "Server: Larkspire\r\n"
    "Location: http://h/x\r\n"
    "Last-Modified: Sun, 06 Nov 1994 08:49:36 GMT\r\n"
    "Set-Cookie: a=1; Path=/; HttpOnly\r\n"
    "Set-Cookie: b=2; Max-Age=0; SameSite=Lax\r\n"
    "\r\n";

INSTANTIATE_TEST_SUITE_P(
    Responses, ResponseBytes,
    ::testing::Values(
        WriteCase{"EveryHeaderInOrder", fill_everything, "GET",
                  std::string(kEverything) + "body"},
        WriteCase{"HeadGetsTheSameHeaderWithoutBody", fill_everything, "HEAD", kEverything},
        // Custom lines never frame the answer, and a custom line that names
        // a typed field is written in its place, once.
        WriteCase{"CustomLinesDoNotFrameOrRepeat",
                  [](TIdHTTPResponseInfo& r) {
                    r.TextBody = "0123456789";
                    r.Location = "http://h/typed";
                    r.Pragma = "typed";
                    r.Date = kMoment;
                    r.OutCookies.AddServerCookie("noequals");
                    r.OutCookies.AddServerCookie("kept=1");
                    for (const char* line :
                         {"Content-Length: 3", "transfer-encoding: chunked",
                          "Connection: keep-alive", "Location: /custom", "Pragma: custom",
                          "Date: custom", "Set-Cookie: noequals"}) {
                      r.CustomHeaders.Add(line);
                    }
                  },
                  "GET",
                  "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n"
                  "Content-Length: 10\r\nLocation: /custom\r\nPragma: custom\r\n"
                  "Date: custom\r\nSet-Cookie: noequals\r\nServer: Larkspire\r\n"
                  "Set-Cookie: kept=1\r\n\r\n0123456789"},
        WriteCase{"UntouchedRecordHasNoLength", [](TIdHTTPResponseInfo&) {}, "GET",
                  "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n"
                  "Server: Larkspire\r\n\r\n"},
        WriteCase{"TextBodyGivesTheLength",
                  [](TIdHTTPResponseInfo& r) { r.TextBody = "hello"; }, "GET",
                  "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n"
                  "Content-Length: 5\r\nServer: Larkspire\r\n\r\nhello"},
        WriteCase{"StreamGivesTheLengthAndIsSentFromItsStart",
                  [](TIdHTTPResponseInfo& r) {
                    auto stream = std::make_unique<TMemoryStream>();
                    stream->Write("stream", 6);  // leaves the position at the end
                    r.BodyStream = std::move(stream);
                    r.ContentType = "image/gif";
                  },
                  "GET",
                  "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: image/gif\r\n"
                  "Content-Length: 6\r\nServer: Larkspire\r\n\r\nstream"},
        WriteCase{"TextBodyWinsOverStream",
                  [](TIdHTTPResponseInfo& r) {
                    r.BodyStream = std::make_unique<TMemoryStream>("stream");
                    r.TextBody = "text";
                  },
                  "GET",
                  "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n"
                  "Content-Length: 4\r\nServer: Larkspire\r\n\r\ntext"},
        WriteCase{"LengthSetByTheHandlerStands",
                  [](TIdHTTPResponseInfo& r) {
                    r.ContentType = "video/x-msvideo";
                    r.ContentLength = 6000000000;
                  },
                  "HEAD",
                  "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: video/x-msvideo\r\n"
                  "Content-Length: 6000000000\r\nServer: Larkspire\r\n\r\n"},
        WriteCase{"EmptyStreamHasLengthZero",
                  [](TIdHTTPResponseInfo& r) { r.BodyStream = std::make_unique<TMemoryStream>(); },
                  "GET",
                  "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n"
                  "Content-Length: 0\r\nServer: Larkspire\r\n\r\n"},
        WriteCase{"RedirectWithoutBody",
                  [](TIdHTTPResponseInfo& r) { r.RedirectTo("http://h/dir/"); }, "GET",
                  "HTTP/1.1 302 Moved Temporarily\r\nConnection: close\r\nContent-Type: text/html\r\n"
                  "Server: Larkspire\r\nLocation: http://h/dir/\r\n\r\n"},
        WriteCase{"DatesAtOrBeforeTheZeroDateAreNotWritten",
                  [](TIdHTTPResponseInfo& r) {
                    using namespace std::chrono;
                    r.Date = sys_days(year(1899) / December / 30);
                    r.LastModified = sys_days(year(1800) / January / 1);
                    r.Expires = sys_days(year(1899) / December / 31);
                  },
                  "GET",
                  "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n"
                  "Expires: Sun, 31 Dec 1899 00:00:00 GMT\r\nServer: Larkspire\r\n\r\n"},
        WriteCase{"UnknownCodeAndNoContentType",
                  [](TIdHTTPResponseInfo& r) {
                    r.SetStatusCode(299);
                    r.ContentType.clear();
                  },
                  "GET",
                  "HTTP/1.1 299 Unknown Response Code\r\nConnection: close\r\n"
                  "Server: Larkspire\r\n\r\n"}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return info.param.name; });

TEST(DefaultAnswer, EveryMethodReachesTheHandlerUpperCased) {
  std::mutex mutex;  // guards seen
  std::vector<std::string> seen;
  testing::TestServer server(
      [&](TIdContext&, TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response) {
        std::lock_guard lock(mutex);
        seen.push_back(request.Method);
        response.SetStatusCode(204);
        response.ContentType.clear();
      });
  const std::vector<std::string> methods = {"PUT",  "DELETE", "OPTIONS", "PATCH",
                                            "TRACE", "delete", "BREW",    "get"};
  for (const auto& method : methods) {
    EXPECT_EQ(send_raw(server.port(), get(method.c_str())).raw,
              "HTTP/1.1 204 No Content\r\nConnection: close\r\nServer: Larkspire\r\n\r\n")
        << method;
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, (std::vector<std::string>{"PUT", "DELETE", "OPTIONS", "PATCH", "TRACE",
                                            "DELETE", "BREW", "GET"}));
}

TEST(DefaultAnswer, WithoutAHandlerEveryRequestGetsTheEmptyRecord) {
  testing::TestServer server(nullptr);
  for (const char* method : {"GET", "PUT"}) {
    EXPECT_EQ(send_raw(server.port(), get(method)).raw,
              "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n"
              "Server: Larkspire\r\n\r\n")
        << method;
  }
}

TEST(HandlerErrors, BecomeA500WithTheMessageOnAFreshRecord) {
  testing::TestServer server([](TIdContext&, TIdHTTPRequestInfo& request,
                                TIdHTTPResponseInfo& response) {
    response.SetStatusCode(404);
    response.ContentType = "image/png";
    response.CustomHeaders.Add("X-Left: behind");
    response.OutCookies.AddServerCookie("c=1");
    response.TextBody = "partial";
    if (request.Path == "/other") throw 42;
    throw std::runtime_error("Cannot open file \"/x\". Permission denied");
  });
  const std::string message = "Cannot open file \"/x\". Permission denied";
  std::string header = "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n"
                       "Content-Type: text/html\r\nContent-Length: " +
                       std::to_string(message.size()) + "\r\nServer: Larkspire\r\n\r\n";
  EXPECT_EQ(send_raw(server.port(), get("GET")).raw, header + message);
  EXPECT_EQ(send_raw(server.port(), get("HEAD")).raw, header);
  auto other = send_raw(server.port(), get("GET", "/other"));
  EXPECT_EQ(other.status_code, 500);
  EXPECT_EQ(other.header("X-Left"), std::nullopt);
}

TEST(HandlerErrors, SocketErrorsAndErrorsAfterTheHeaderJustClose) {
  testing::TestServer server([](TIdContext& context, TIdHTTPRequestInfo& request,
                                TIdHTTPResponseInfo& response) {
    if (request.Path == "/socket") throw EIdSocketError::FromErrno(ECONNRESET);
    if (request.Path == "/closed") throw EIdConnClosedGracefully();
    response.TextBody = "x";
    response.WriteResponse(context);
    throw std::runtime_error("after the header");
  });
  EXPECT_EQ(send_raw(server.port(), get("GET", "/socket")).raw, "");
  EXPECT_EQ(send_raw(server.port(), get("GET", "/closed")).raw, "");
  EXPECT_EQ(send_raw(server.port(), get("GET", "/written")).raw,
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n"
            "Content-Length: 1\r\nServer: Larkspire\r\n\r\nx");
}

TEST(Cookies, RoundTripThroughTheWire) {
  const char* texts[] = {"sid=abc123; Path=/; HttpOnly",
                         "pref=dark; Expires=Wed, 21 Oct 2015 07:28:00 GMT; Domain=example.com; "
                         "Secure; SameSite=None; Custom=1"};
  testing::TestServer server([&](TIdContext&, TIdHTTPRequestInfo&, TIdHTTPResponseInfo& response) {
    for (const char* text : texts) response.OutCookies.AddServerCookie(text);
  });
  auto response = send_raw(server.port(), get("GET"));
  std::vector<std::string> lines;
  for (const auto& line : response.header_lines) {
    if (line.rfind("Set-Cookie: ", 0) == 0) lines.push_back(line.substr(12));
  }
  ASSERT_EQ(lines.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(lines[i], texts[i]);
    auto back = TIdCookie::FromSetCookieText(lines[i]);
    EXPECT_EQ(back.SetCookieText(), TIdCookie::FromSetCookieText(texts[i]).SetCookieText());
  }
}

}  // namespace
}  // namespace larkspire::http
