// A script's output and headers reach the HTTP response.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "engine_environment.h"

namespace larkspire::php::testing {
namespace {

using larkspire::testing::RawResponse;

// Passes each line to headers.php as one h[] value of the query, in the order given. The dummy x=1
// comes first so that every line can be appended with "&". Encoding keeps a space, colon or "&"
// inside a line from splitting the query: "X-After: 1" travels as "X-After%3A%201".
RawResponse SendHeaders(const std::vector<std::string>& lines) {
  std::string target = "/headers.php?x=1";
  for (const std::string& line : lines) target += "&h[]=" + QueryEncode(line);
  return Get(EngineSite().Port(), target);
}

// Compares the whole line byte for byte, case included, so it tells "set-cookie: low=2" from
// "Set-Cookie: low=2". HeaderValues ignores the case of names and cannot.
bool HasLine(const RawResponse& response, const std::string& line) {
  return std::find(response.header_lines.begin(), response.header_lines.end(), line) !=
         response.header_lines.end();
}

// Stops at "HTTP/1." so that a status line of either minor version is found if it has slipped in
// among the headers.
bool HasStatusLikeLine(const RawResponse& response) {
  return std::any_of(response.header_lines.begin(), response.header_lines.end(),
                     [](const std::string& line) { return line.starts_with("HTTP/1."); });
}

TEST(PhpOutput, ScriptOutputIsTheBody) {
  RawResponse r = Get(EngineSite().Port(), "/echo.php");
  ASSERT_TRUE(r.parsed) << r.raw;
  EXPECT_EQ(r.status_code, 200);
  EXPECT_EQ(r.body, "hello from php");
  // The length is checked against the bytes received, here the 14 of "hello from php".
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=UTF-8");
  EXPECT_EQ(r.Header("Server"), "Larkspire");
  EXPECT_TRUE(larkspire::testing::ImfFixdateSeconds(r.Header("Date").value_or(""))) << r.raw;
}

TEST(PhpOutput, HeadSendsTheHeaderOfGetWithTheTrueLength) {
  // A script that flushes has its answer sent as it comes: no length, for
  // HEAD as for GET.
  const char* targets[] = {"/echo.php", "/sized.php?n=1", "/sized.php?n=100000",
                           "/sized.php?n=0", "/sized.php?n=100000&flush=1",
                           "/headers.php?x=1&h[]=X-Extra:%20yes"};
  // The GET of each target comes first and supplies what the HEAD is measured against. A HEAD
  // answer has no body of its own to count.
  for (const char* target : targets) {
    RawResponse got = Get(EngineSite().Port(), target);
    std::string head_request = std::string("HEAD ") + target +
                               " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    RawResponse head = larkspire::testing::SendRaw(EngineSite().Port(), head_request);
    ASSERT_TRUE(head.parsed) << target << ": " << head.raw;
    EXPECT_EQ(head.status_code, got.status_code) << target;
    EXPECT_EQ(head.body, "") << target;
    const bool streamed = std::string_view(target).ends_with("flush=1");
    // nullopt stands for an absent header. An answer that is not streamed must have no
    // Transfer-Encoding at all, not merely another value.
    EXPECT_EQ(got.Header("Transfer-Encoding"),
              streamed ? std::optional<std::string>("chunked") : std::nullopt)
        << target;
    EXPECT_EQ(head.Header("Transfer-Encoding"), got.Header("Transfer-Encoding")) << target;
    if (streamed) {
      EXPECT_EQ(head.Header("Content-Length"), std::nullopt) << target;
    } else {
      // A GET body of no bytes still asks for a Content-Length of "0" here. Leaving the header out
      // would fail.
      EXPECT_EQ(head.Header("Content-Length"), std::to_string(got.body.size())) << target;
    }
    EXPECT_EQ(head.Header("Content-Type"), got.Header("Content-Type")) << target;
    // Where neither answer carries X-Extra, both sides are nullopt and compare equal, so one check
    // serves every target.
    EXPECT_EQ(head.Header("X-Extra"), got.Header("X-Extra")) << target;
    // The script knows it answers HEAD.
    if (std::string_view(target).starts_with("/sized.php")) {
      EXPECT_EQ(head.Header("X-Method"), "HEAD") << target;
      EXPECT_EQ(got.Header("X-Method"), "GET") << target;
    }
  }
}

// One status line for the script to send, and the status code the client must then see.
struct StatusCase {
  std::string line;
  int status;
};

// The middle case has no number after the version: the status stays 200, yet the line must still
// be kept out of the headers. The 1.0 lines show that the version a script writes does not stop
// its status from being taken.
TEST(PhpOutput, StatusLinesSetTheStatusAndAreNotSentAsHeaders) {
  const std::vector<StatusCase> cases = {
      {"HTTP/1.1 404 Not Found", 404},
      {"HTTP/1.0 abc", 200},
      {"HTTP/1.0 503 Busy", 503},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.line);
    RawResponse r = SendHeaders({c.line});
    ASSERT_TRUE(r.parsed) << r.raw;
    EXPECT_EQ(r.status_code, c.status);
    EXPECT_FALSE(HasStatusLikeLine(r)) << r.raw;
    // The script's own body arrives even with 404 and 503; no error page takes its place.
    EXPECT_EQ(r.body, "headers sent");
  }
}

// A Location without a status yields 302, while a 301 chosen by the script is kept. In both cases
// the target stays the relative "/target" and is not expanded into a full URL.
TEST(PhpOutput, LocationRedirectsWithAndWithoutAStatus) {
  RawResponse found = Get(EngineSite().Port(), "/location.php");
  EXPECT_EQ(found.status_code, 302) << found.raw;
  EXPECT_EQ(found.Header("Location"), "/target");

  RawResponse moved = Get(EngineSite().Port(), "/location.php?code=301");
  EXPECT_EQ(moved.status_code, 301) << moved.raw;
  EXPECT_EQ(moved.Header("Location"), "/target");
}

TEST(PhpOutput, ContentTypeLinesBecomeTheContentType) {
  // The engine adds its default charset to every content type it sends.
  RawResponse one = SendHeaders({"Content-Type: text/plain"});
  // The charset is joined on without a space here, whereas the default type in
  // ScriptOutputIsTheBody reads "text/html; charset=UTF-8". The comparison is exact, so the two
  // forms are not interchangeable.
  EXPECT_EQ(HeaderValues(one, "Content-Type"),
            std::vector<std::string>{"text/plain;charset=UTF-8"})
      << one.raw;

  // The first line sets the content type; the second is passed on among
  // the custom lines, written after it.
  RawResponse two = SendHeaders({"Content-Type: text/plain", "content-type: text/csv"});
  EXPECT_EQ(HeaderValues(two, "Content-Type"),
            (std::vector<std::string>{"text/plain;charset=UTF-8", "text/csv;charset=UTF-8"}))
      << two.raw;
}

// HeaderValues matches names in any case, so the list holds the cookies of both spellings.
TEST(PhpOutput, SetCookieInExactCaseBecomesACookie) {
  RawResponse r = SendHeaders({"Set-Cookie: a=1; path=/", "set-cookie: low=2"});
  ASSERT_TRUE(r.parsed) << r.raw;
  const std::vector<std::string> cookies = HeaderValues(r, "Set-Cookie");
  // Parsed into the record, but written once, as the script sent it.
  EXPECT_EQ(std::count(cookies.begin(), cookies.end(), "a=1; path=/"), 1) << r.raw;
  // Two in all: a=1 once and low=2 once. If the parsed cookie were written out beside the script's
  // line, there would be three.
  EXPECT_EQ(cookies.size(), 2u) << r.raw;
  // The other spelling is only passed on as it was sent.
  EXPECT_TRUE(HasLine(r, "set-cookie: low=2")) << r.raw;
  // Counting by prefix also catches a second copy that has gained attributes, such as "low=2;
  // path=/".
  EXPECT_EQ(std::count_if(cookies.begin(), cookies.end(),
                          [](const std::string& v) { return v.starts_with("low="); }),
            1)
      << r.raw;
}

TEST(PhpOutput, SetcookieReachesTheClient) {
  RawResponse r = Get(EngineSite().Port(), "/ident.php?n=7");
  const std::vector<std::string> cookies = HeaderValues(r, "Set-Cookie");
  // Must stay an ASSERT, because the next line reads cookies[0]. That line compares a prefix,
  // which leaves room for attributes after the value.
  ASSERT_FALSE(cookies.empty()) << r.raw;
  EXPECT_TRUE(cookies[0].starts_with("client=7")) << cookies[0];
}

// A repeated name stays two lines in the order sent, neither merged nor replaced. "never" is no
// date, but Last-Modified still passes unchanged.
TEST(PhpOutput, OtherHeadersPassAsCustomLines) {
  RawResponse r = SendHeaders({"X-Custom: yes", "X-Custom: again", "Last-Modified: never"});
  EXPECT_EQ(HeaderValues(r, "X-Custom"), (std::vector<std::string>{"yes", "again"})) << r.raw;
  EXPECT_EQ(HeaderValues(r, "Last-Modified"), std::vector<std::string>{"never"});
}

TEST(PhpOutput, ExpiresIsReadAsADate) {
  RawResponse dated = SendHeaders({"Expires: Thu, 01 Dec 1994 16:00:00 GMT"});
  const std::vector<std::string> values = HeaderValues(dated, "Expires");
  // Read into the record, written once.
  EXPECT_EQ(values, std::vector<std::string>{"Thu, 01 Dec 1994 16:00:00 GMT"}) << dated.raw;

  // A value that cannot be read as a date is not dropped or replaced; it goes out once, as the
  // script wrote it.
  RawResponse soon = SendHeaders({"Expires: soon"});
  EXPECT_EQ(HeaderValues(soon, "Expires"), std::vector<std::string>{"soon"}) << soon.raw;
}

TEST(PhpOutput, PragmaIsSent) {
  RawResponse r = SendHeaders({"Pragma: no-cache"});
  const std::vector<std::string> values = HeaderValues(r, "Pragma");
  ASSERT_FALSE(values.empty()) << r.raw;
  EXPECT_TRUE(std::all_of(values.begin(), values.end(),
                          [](const std::string& v) { return v == "no-cache"; }));
}

// A header line that is no header line (blank, nameless) is dropped: the
// header block ends where it should and the page arrives whole.
TEST(PhpOutput, LinesThatAreNoHeadersLeaveThePageWhole) {
  // X-After follows each bad line to show that dropping one does not take the next header with it.
  for (const char* line : {" ", "", "   \t", ": no name", "No colon"}) {
    // The quotes make the blank and empty lines visible in a failure message.
    SCOPED_TRACE(std::string("'") + line + "'");
    RawResponse r = SendHeaders({line, "X-After: 1"});
    ASSERT_TRUE(r.parsed) << r.raw;
    EXPECT_EQ(r.status_code, 200);
    EXPECT_EQ(r.body, "headers sent") << r.raw;
    // "headers sent" has 12 characters.
    EXPECT_EQ(r.Header("Content-Length"), "12");
    EXPECT_EQ(r.Header("X-After"), "1") << r.raw;
    for (const std::string& header : r.header_lines) {
      EXPECT_NE(header.find(':'), std::string::npos) << header;
      // A line that starts with a space or tab would read as a continuation of the header before
      // it.
      EXPECT_NE(header.find_first_of(" \t"), 0u) << header;
    }
  }
}

// A script's 204 or 304 goes out without length, type or body; the 304
// keeps the validators the script set.
TEST(PhpOutput, NoContentAnswersOnTheWire) {
  // The whole raw answer is compared, so the order of the headers counts and any extra one fails.
  // The script's Content-Type must be gone from the result, while ETag, Cache-Control and
  // Last-Modified remain.
  RawResponse not_modified =
      SendHeaders({"HTTP/1.1 304 Not Modified", "ETag: \"v1\"", "Cache-Control: max-age=60",
                   "Content-Type: text/plain", "Last-Modified: Thu, 01 Dec 1994 16:00:00 GMT"});
  // The value depends on the PHP in use, so it is taken from the answer itself. If the header is
  // missing, "(none)" puts a line into the expected text that the answer lacks, and the comparison
  // fails.
  const std::string powered_by =
      "X-Powered-By: " + not_modified.Header("X-Powered-By").value_or("(none)") + "\r\n";
  EXPECT_EQ(larkspire::testing::WithDateMarked(not_modified.raw),
            "HTTP/1.1 304 Not Modified\r\nConnection: close\r\nDate: (now)\r\n" + powered_by +
                "ETag: \"v1\"\r\nCache-Control: max-age=60\r\n"
                "Last-Modified: Thu, 01 Dec 1994 16:00:00 GMT\r\nServer: Larkspire\r\n\r\n");

  RawResponse no_content = SendHeaders({"HTTP/1.1 204 No Content", "Content-Type: text/csv"});
  // powered_by comes from the 304 answer, so both answers must carry the same X-Powered-By line.
  EXPECT_EQ(larkspire::testing::WithDateMarked(no_content.raw),
            "HTTP/1.1 204 No Content\r\nConnection: close\r\nDate: (now)\r\n" + powered_by +
                "Server: Larkspire\r\n\r\n");
}

// The server alone frames the answer, and each header a script sends goes
// out once, as sent.
TEST(PhpOutput, ScriptHeadersOnTheWire) {
  // Each row gives a line the script sends, the header to look up and the complete list of values
  // the client must see. For the framing headers these are the server's: a script's length of 3
  // becomes 12, and keep-alive becomes close. An empty list means the header must be absent.
  const struct {
    const char* line;
    const char* name;
    std::vector<std::string> values;
  } cases[] = {
      {"Content-Length: 3", "Content-Length", {"12"}},
      {"Transfer-Encoding: chunked", "Transfer-Encoding", {}},
      {"Connection: keep-alive", "Connection", {"close"}},
      {"Location: /elsewhere", "Location", {"/elsewhere"}},
      {"Pragma: no-cache", "Pragma", {"no-cache"}},
      {"Date: Thu, 01 Dec 1994 16:00:00 GMT", "Date", {"Thu, 01 Dec 1994 16:00:00 GMT"}},
      {"Expires: Thu, 01 Dec 1994 16:00:00 GMT", "Expires", {"Thu, 01 Dec 1994 16:00:00 GMT"}},
      {"Last-Modified: Thu, 01 Dec 1994 16:00:00 GMT", "Last-Modified",
       {"Thu, 01 Dec 1994 16:00:00 GMT"}},
      {"Set-Cookie: noequals", "Set-Cookie", {"noequals"}},
      {"Set-Cookie: b=2;path=/", "Set-Cookie", {"b=2;path=/"}},
  };
  for (const auto& c : cases) {
    RawResponse r = SendHeaders({c.line});
    ASSERT_TRUE(r.parsed) << c.line << ": " << r.raw;
    // Comparing lists checks the count as well, so a header written twice fails even when both
    // values are right.
    EXPECT_EQ(HeaderValues(r, c.name), c.values) << c.line << ": " << r.raw;
    // Shows that the framing held: had the script's Content-Length of 3 been used, the body would
    // end after "hea".
    EXPECT_EQ(r.body, "headers sent") << c.line;
  }
}

}  // namespace
}  // namespace larkspire::php::testing
