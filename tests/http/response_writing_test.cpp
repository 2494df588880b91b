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

using larkspire::testing::SendRaw;
using larkspire::testing::WithDateMarked;
using std::chrono::seconds;
using std::chrono::sys_seconds;

// The method is sent exactly as given, so a lower-case one reaches the server in lower case. The
// blank line ends the request, which has no body.
std::string Get(const std::string& method, const std::string& path = "/") {
  return method + " " + path + " HTTP/1.1\r\nHost: h\r\n\r\n";
}

// One response and its exact bytes: fill edits the record inside the handler, method is what the
// client sends, and expected is everything received until the connection closes, with the current
// date shown as (now).
struct WriteCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  std::string name;
  std::function<void(Response&)> fill;
  std::string method;
  std::string expected;
};

// googletest finds this by argument type and prints the short name instead of a dump of the case's
// bytes.
void PrintTo(const WriteCase& c, std::ostream* out) { *out << c.name; }


class ResponseBytes : public ::testing::TestWithParam<WriteCase> {};

// Each case gets its own server, whose handler does nothing but run fill. Comparing the raw text
// checks header order, spelling and line ends along with the values.
TEST_P(ResponseBytes, AreExactly) {
  const auto& c = GetParam();
  testing::TestServer server([&](Connection&, Request&, Response& response) {
    c.fill(response);
  });
  EXPECT_EQ(larkspire::testing::WithDateMarked(SendRaw(server.Port(), Get(c.method)).raw),
            c.expected);
}

const sys_seconds kMoment{seconds(784111777)};  // Sun, 06 Nov 1994 08:49:37 GMT

// Sets every field used by the two cases that share kEverything. The fields are not assigned in
// the order they are written out, so the expected order comes from the writer, not from here.
void FillEverything(Response& r) {
  r.SetStatus(201);
  r.content_type = "text/plain";
  r.cache_control = "no-cache";
  r.extra_headers.Add("X-One: 1");
  r.extra_headers.Add("Set-Cookie: raw=line");
  r.content_range = "bytes 0-3/4";
  r.accept_ranges = "bytes";
  r.location = "http://h/x";
  // One second before kMoment, hence 08:49:36 in the expected header.
  r.last_modified = kMoment - seconds(1);
  r.body = "body";
}

// Extra lines stand together after Date, in the order they were added, with the range, server,
// location and modification lines behind them. The text stops at the blank line, so HEAD must
// equal it and GET must equal it plus the body. Both state a length of 4.
const char kEverything[] =
    "HTTP/1.1 201 Created\r\n"
    "Connection: close\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 4\r\n"
    "Cache-control: no-cache\r\n"
    "Date: (now)\r\n"
    "X-One: 1\r\n"
    "Set-Cookie: raw=line\r\n"
    "Content-Range: bytes 0-3/4\r\n"
    "Accept-Ranges: bytes\r\n"
    "Server: Larkspire\r\n"
    "Location: http://h/x\r\n"
    "Last-Modified: Sun, 06 Nov 1994 08:49:36 GMT\r\n"
    "\r\n";

// The expected texts also fix the defaults of an untouched record: status 200, type text/html, and
// neither length nor body. The function at the end turns each case's name into its test name.
INSTANTIATE_TEST_SUITE_P(
    Responses, ResponseBytes,
    ::testing::Values(
        WriteCase{"EveryHeaderInOrder", FillEverything, "GET",
                  std::string(kEverything) + "body"},
        WriteCase{"HeadGetsTheSameHeaderWithoutBody", FillEverything, "HEAD", kEverything},
        // Extra lines never frame the answer, and an extra line that names
        // a field (Location, Last-Modified) is written in its place, once.
        WriteCase{"ExtraLinesDoNotFrameOrRepeat",
                  [](Response& r) {
                    // Ten bytes, so the answer must say Content-Length: 10 and not the 3 from the
                    // extra line.
                    r.body = "0123456789";
                    r.location = "http://h/typed";
                    r.last_modified = kMoment;
                    // The first three lines are dropped whatever their letter case, since they
                    // decide where the answer ends. Location and last-modified displace the typed
                    // values, keep their own spelling and appear among the extra lines instead of
                    // after Server.
                    for (const char* line :
                         {"Content-Length: 3", "transfer-encoding: chunked",
                          "Connection: keep-alive", "Location: /custom", "Pragma: custom",
                          "last-modified: custom", "Set-Cookie: noequals"}) {
                      r.extra_headers.Add(line);
                    }
                  },
                  "GET",
                  "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n"
                  "Content-Length: 10\r\nDate: (now)\r\nLocation: /custom\r\nPragma: custom\r\n"
                  "last-modified: custom\r\nSet-Cookie: noequals\r\nServer: Larkspire\r\n"
                  "\r\n0123456789"},
        WriteCase{"UntouchedRecordHasNoLength", [](Response&) {}, "GET",
                  "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n"
                  "Date: (now)\r\nServer: Larkspire\r\n\r\n"},
        WriteCase{"TextBodyGivesTheLength",
                  [](Response& r) { r.body = "hello"; }, "GET",
                  "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n"
                  "Content-Length: 5\r\nDate: (now)\r\nServer: Larkspire\r\n\r\nhello"},
        WriteCase{"StreamGivesTheLengthAndIsSentFromItsStart",
                  [](Response& r) {
                    auto stream = std::make_unique<MemoryStream>();
                    // The answer must still carry all six bytes, so the writer has to rewind the
                    // stream and not send from where the handler left it.
                    stream->Write("stream", 6);  // leaves the position at the end
                    r.body_stream = std::move(stream);
                    r.content_type = "image/gif";
                  },
                  "GET",
                  "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: image/gif\r\n"
                  "Content-Length: 6\r\nDate: (now)\r\nServer: Larkspire\r\n\r\nstream"},
        WriteCase{"TextBodyWinsOverStream",
                  [](Response& r) {
                    // With both set, the length is the 4 of "text", not the 6 of the stream, and
                    // the stream's bytes do not appear.
                    r.body_stream = std::make_unique<MemoryStream>("stream");
                    r.body = "text";
                  },
                  "GET",
                  "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n"
                  "Content-Length: 4\r\nDate: (now)\r\nServer: Larkspire\r\n\r\ntext"},
        WriteCase{"LengthSetByTheHandlerStands",
                  [](Response& r) {
                    r.content_type = "video/x-msvideo";
                    // More than 32 bits can hold, so the length must stay 64 bits wide down to the
                    // text. HEAD lets the case state it without producing such a body.
                    r.content_length = 6000000000;
                  },
                  "HEAD",
                  "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: video/x-msvideo\r\n"
                  "Content-Length: 6000000000\r\nDate: (now)\r\nServer: Larkspire\r\n\r\n"},
        WriteCase{"EmptyStreamHasLengthZero",
                  [](Response& r) { r.body_stream = std::make_unique<MemoryStream>(); },
                  "GET",
                  "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n"
                  "Content-Length: 0\r\nDate: (now)\r\nServer: Larkspire\r\n\r\n"},
        WriteCase{"RedirectWithoutBody",
                  [](Response& r) { r.Redirect("http://h/dir/"); }, "GET",
                  "HTTP/1.1 302 Moved Temporarily\r\nConnection: close\r\nContent-Type: text/html\r\n"
                  "Date: (now)\r\nServer: Larkspire\r\nLocation: http://h/dir/\r\n\r\n"},
        WriteCase{"DatesAtOrBeforeTheZeroDateAreNotWritten",
                  [](Response& r) {
                    using namespace std::chrono;
                    // This day stands for "no date", and the comparison includes it: a date equal
                    // to it is left out too.
                    r.last_modified = sys_days(year(1899) / December / 30);
                  },
                  "GET",
                  "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n"
                  "Date: (now)\r\nServer: Larkspire\r\n\r\n"},
        WriteCase{"DatesAfterTheZeroDateAreWritten",
                  [](Response& r) {
                    using namespace std::chrono;
                    // One day later is a real date. It lies before 1970 and so counts as a
                    // negative time, which means a negative value must not be taken for "not set".
                    r.last_modified = sys_days(year(1899) / December / 31);
                  },
                  "GET",
                  "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n"
                  "Date: (now)\r\nServer: Larkspire\r\n"
                  "Last-Modified: Sun, 31 Dec 1899 00:00:00 GMT\r\n\r\n"},
        // Whoever sets them, 204 and 304 carry no content, so no length
        // and no type; a 304 keeps its validators.
        WriteCase{"NoContentHasNoLengthTypeOrBody",
                  [](Response& r) {
                    r.SetStatus(204);
                    r.content_type = "text/plain";
                    r.body = "dropped";
                    // The type is dropped when it comes as an extra line as well as when it comes
                    // from the typed field; an unrelated line such as X-Kept passes.
                    r.extra_headers.Add("Content-Type: text/csv");
                    r.extra_headers.Add("X-Kept: 1");
                  },
                  "GET",
                  "HTTP/1.1 204 No Content\r\nConnection: close\r\nDate: (now)\r\n"
                  "X-Kept: 1\r\nServer: Larkspire\r\n\r\n"},
        WriteCase{"NotModifiedKeepsItsValidatorsOnly",
                  [](Response& r) {
                    r.SetStatus(304);
                    r.body_stream = std::make_unique<MemoryStream>("dropped");
                    // In a 200 answer a length set by the handler stands, but here it goes,
                    // together with the stream and both content types.
                    r.content_length = 7;
                    r.cache_control = "max-age=60";
                    // ETag, Vary, Cache-control and Last-Modified all survive, whether typed or
                    // added as extra lines.
                    r.extra_headers.Add("ETag: \"v1\"");
                    r.extra_headers.Add("content-type: text/csv");
                    r.extra_headers.Add("Vary: Accept");
                    r.last_modified = kMoment;
                  },
                  "GET",
                  "HTTP/1.1 304 Not Modified\r\nConnection: close\r\n"
                  "Cache-control: max-age=60\r\nDate: (now)\r\nETag: \"v1\"\r\n"
                  "Vary: Accept\r\nServer: Larkspire\r\n"
                  "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
        // An extra Date stands in for the server's, once.
        WriteCase{"ExtraDateReplacesTheServersOnce",
                  [](Response& r) {
                    // The first of the two wins and keeps its lower-case name; the second is
                    // dropped and the server writes none of its own.
                    r.extra_headers.Add("date: Thu, 01 Dec 1994 16:00:00 GMT");
                    r.extra_headers.Add("Date: Fri, 02 Dec 1994 16:00:00 GMT");
                  },
                  "GET",
                  "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n"
                  "date: Thu, 01 Dec 1994 16:00:00 GMT\r\nServer: Larkspire\r\n\r\n"},
        // Nothing written can end the block or a line early, or be a line
        // without a name.
        WriteCase{"LinesThatWouldBreakTheBlockAreLeftOut",
                  [](Response& r) {
                    // A value with a line break loses its whole header and is not cut at the
                    // break: the expected text has no Content-Type at all.
                    r.content_type = "text/plain\r\nX-Injected: 1";
                    // A bare line feed counts as a break too, so Location is missing as well.
                    r.location = "http://h/\nX-Injected: 2";
                    // Only the last line is kept. An indented line such as " X-Indented: 1" is
                    // left out because a leading space could make it read as a continuation of the
                    // header before it.
                    for (const char* line : {"", " ", "\t", ": no name", " X-Indented: 1",
                                             "No colon", "X-Split: a\r\nX-Injected: 3",
                                             "X-Bare-Lf: a\nb", "X-Ok: kept"}) {
                      r.extra_headers.Add(line);
                    }
                    r.body = "whole";
                  },
                  "GET",
                  "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n"
                  "Date: (now)\r\nX-Ok: kept\r\nServer: Larkspire\r\n\r\nwhole"},
        WriteCase{"UnknownCodeAndNoContentType",
                  [](Response& r) {
                    // A code without a known reason gets the fixed text "Unknown Response Code",
                    // so the status line keeps its three parts.
                    r.SetStatus(299);
                    // An emptied type leaves the header out, whereas an untouched one would give
                    // text/html.
                    r.content_type.clear();
                  },
                  "GET",
                  "HTTP/1.1 299 Unknown Response Code\r\nConnection: close\r\n"
                  "Date: (now)\r\nServer: Larkspire\r\n\r\n"}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return info.param.name; });

TEST(DefaultAnswer, EveryMethodReachesTheHandlerUpperCased) {
  std::mutex mutex;  // guards seen
  std::vector<std::string> seen;
  testing::TestServer server(
      [&](Connection&, Request& request, Response& response) {
        std::lock_guard lock(mutex);
        seen.push_back(request.method);
        response.SetStatus(204);
        response.content_type.clear();
      });
  // Covers standard methods, an unknown one and two in lower case. None is turned away before the
  // handler, and "delete" and "get" arrive as "DELETE" and "GET".
  const std::vector<std::string> methods = {"PUT",  "DELETE", "OPTIONS", "PATCH",
                                            "TRACE", "delete", "BREW",    "get"};
  // Each answer is read in full before the next request goes out, so seen fills in the order of
  // this list.
  for (const auto& method : methods) {
    EXPECT_EQ(WithDateMarked(SendRaw(server.Port(), Get(method.c_str())).raw),
              "HTTP/1.1 204 No Content\r\nConnection: close\r\nDate: (now)\r\n"
              "Server: Larkspire\r\n\r\n")
        << method;
  }
  // The server is still running here, so the list is read under the same lock that the handler
  // writes it under.
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, (std::vector<std::string>{"PUT", "DELETE", "OPTIONS", "PATCH", "TRACE",
                                            "DELETE", "BREW", "GET"}));
}

TEST(DefaultAnswer, WithoutAHandlerEveryRequestGetsTheEmptyRecord) {
  // Without a handler the record goes out as it was made, the same bytes as for a handler that
  // does nothing.
  testing::TestServer server(nullptr);
  for (const char* method : {"GET", "PUT"}) {
    EXPECT_EQ(WithDateMarked(SendRaw(server.Port(), Get(method)).raw),
              "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n"
              "Date: (now)\r\nServer: Larkspire\r\n\r\n")
        << method;
  }
}

TEST(HandlerErrors, BecomeA500WithTheMessageOnAFreshRecord) {
  testing::TestServer server([](Connection&, Request& request,
                                Response& response) {
    // Everything set from here on must vanish once the handler throws: the answer is built from a
    // new record, so neither the 404, the image type, the extra line nor the partial body may
    // show.
    response.SetStatus(404);
    response.content_type = "image/png";
    response.extra_headers.Add("X-Left: behind");
    response.body = "partial";
    // An int is no std::exception and carries no message, so for this path only the status and the
    // missing extra line are checked.
    if (request.path == "/other") throw 42;
    throw std::runtime_error("Cannot open file \"/<svg onload=alert(7)>\". Permission denied");
  });
  // The message goes as plain text: a name in it is never run as markup.
  const std::string message = "Cannot open file \"/<svg onload=alert(7)>\". Permission denied";
  std::string header = "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n"
                       "Content-Type: text/plain; charset=UTF-8\r\nContent-Length: " +
                       std::to_string(message.size()) +
                       "\r\nDate: (now)\r\nServer: Larkspire\r\n\r\n";
  EXPECT_EQ(WithDateMarked(SendRaw(server.Port(), Get("GET")).raw), header + message);
  // HEAD gets the same header, including the length of the message it does not receive.
  EXPECT_EQ(WithDateMarked(SendRaw(server.Port(), Get("HEAD")).raw), header);
  auto other = SendRaw(server.Port(), Get("GET", "/other"));
  EXPECT_EQ(other.status_code, 500);
  EXPECT_EQ(other.Header("X-Left"), std::nullopt);
}

// An error of the connection itself gets no 500 answer: for both exception types the client sees
// the connection end without a single byte.
TEST(HandlerErrors, SocketErrorsJustClose) {
  testing::TestServer server([](Connection&, Request& request, Response&) {
    if (request.path == "/socket") throw SocketError::FromErrno(ECONNRESET);
    throw PeerClosed();
  });
  EXPECT_EQ(SendRaw(server.Port(), Get("GET", "/socket")).raw, "");
  EXPECT_EQ(SendRaw(server.Port(), Get("GET", "/closed")).raw, "");
}

}  // namespace
}  // namespace larkspire::http
