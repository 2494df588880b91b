// A script's output and headers reach the HTTP response.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine_environment.h"

namespace larkspire::php::testing {
namespace {

using larkspire::testing::RawResponse;

RawResponse send_headers(const std::vector<std::string>& lines) {
  std::string target = "/headers.php?x=1";
  for (const std::string& line : lines) target += "&h[]=" + query_encode(line);
  return get(engine_site().port(), target);
}

bool has_line(const RawResponse& response, const std::string& line) {
  return std::find(response.header_lines.begin(), response.header_lines.end(), line) !=
         response.header_lines.end();
}

bool has_status_like_line(const RawResponse& response) {
  return std::any_of(response.header_lines.begin(), response.header_lines.end(),
                     [](const std::string& line) { return line.starts_with("HTTP/1."); });
}

TEST(PhpOutput, ScriptOutputIsTheBody) {
  RawResponse r = get(engine_site().port(), "/echo.php");
  ASSERT_TRUE(r.parsed) << r.raw;
  EXPECT_EQ(r.status_code, 200);
  EXPECT_EQ(r.body, "hello from php");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=UTF-8");
  EXPECT_EQ(r.header("Server"), "Larkspire");
}

TEST(PhpOutput, HeadSendsTheHeaderOfGetWithTheTrueLength) {
  const char* targets[] = {"/echo.php", "/sized.php?n=1", "/sized.php?n=100000",
                           "/sized.php?n=0", "/headers.php?x=1&h[]=X-Extra:%20yes"};
  for (const char* target : targets) {
    RawResponse got = get(engine_site().port(), target);
    std::string head_request = std::string("HEAD ") + target +
                               " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    RawResponse head = larkspire::testing::send_raw(engine_site().port(), head_request);
    ASSERT_TRUE(head.parsed) << target << ": " << head.raw;
    EXPECT_EQ(head.status_code, got.status_code) << target;
    EXPECT_EQ(head.body, "") << target;
    EXPECT_EQ(head.header("Content-Length"), std::to_string(got.body.size())) << target;
    EXPECT_EQ(head.header("Content-Type"), got.header("Content-Type")) << target;
    EXPECT_EQ(head.header("X-Extra"), got.header("X-Extra")) << target;
    // The script knows it answers HEAD.
    if (std::string_view(target).starts_with("/sized.php")) {
      EXPECT_EQ(head.header("X-Method"), "HEAD") << target;
      EXPECT_EQ(got.header("X-Method"), "GET") << target;
    }
  }
}

struct StatusCase {
  std::string line;
  int status;
};

TEST(PhpOutput, StatusLinesSetTheStatusAndAreNotSentAsHeaders) {
  const std::vector<StatusCase> cases = {
      {"HTTP/1.1 404 Not Found", 404},
      {"HTTP/1.0 abc", 200},
      {"HTTP/1.0 503 Busy", 503},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.line);
    RawResponse r = send_headers({c.line});
    ASSERT_TRUE(r.parsed) << r.raw;
    EXPECT_EQ(r.status_code, c.status);
    EXPECT_FALSE(has_status_like_line(r)) << r.raw;
    EXPECT_EQ(r.body, "headers sent");
  }
}

TEST(PhpOutput, LocationRedirectsWithAndWithoutAStatus) {
  RawResponse found = get(engine_site().port(), "/location.php");
  EXPECT_EQ(found.status_code, 302) << found.raw;
  EXPECT_EQ(found.header("Location"), "/target");

  RawResponse moved = get(engine_site().port(), "/location.php?code=301");
  EXPECT_EQ(moved.status_code, 301) << moved.raw;
  EXPECT_EQ(moved.header("Location"), "/target");
}

TEST(PhpOutput, ContentTypeLinesBecomeTheContentType) {
  // The engine adds its default charset to every content type it sends.
  RawResponse one = send_headers({"Content-Type: text/plain"});
  EXPECT_EQ(header_values(one, "Content-Type"),
            std::vector<std::string>{"text/plain;charset=UTF-8"})
      << one.raw;

  // The first line sets the content type; the second is passed on among
  // the custom lines, written after it.
  RawResponse two = send_headers({"Content-Type: text/plain", "content-type: text/csv"});
  EXPECT_EQ(header_values(two, "Content-Type"),
            (std::vector<std::string>{"text/plain;charset=UTF-8", "text/csv;charset=UTF-8"}))
      << two.raw;
}

TEST(PhpOutput, SetCookieInExactCaseBecomesACookie) {
  RawResponse r = send_headers({"Set-Cookie: a=1; path=/", "set-cookie: low=2"});
  ASSERT_TRUE(r.parsed) << r.raw;
  const std::vector<std::string> cookies = header_values(r, "Set-Cookie");
  // Parsed into the record, but written once, as the script sent it.
  EXPECT_EQ(std::count(cookies.begin(), cookies.end(), "a=1; path=/"), 1) << r.raw;
  EXPECT_EQ(cookies.size(), 2u) << r.raw;
  // The other spelling is only passed on as it was sent.
  EXPECT_TRUE(has_line(r, "set-cookie: low=2")) << r.raw;
  EXPECT_EQ(std::count_if(cookies.begin(), cookies.end(),
                          [](const std::string& v) { return v.starts_with("low="); }),
            1)
      << r.raw;
}

TEST(PhpOutput, SetcookieReachesTheClient) {
  RawResponse r = get(engine_site().port(), "/ident.php?n=7");
  const std::vector<std::string> cookies = header_values(r, "Set-Cookie");
  ASSERT_FALSE(cookies.empty()) << r.raw;
  EXPECT_TRUE(cookies[0].starts_with("client=7")) << cookies[0];
}

TEST(PhpOutput, OtherHeadersPassAsCustomLines) {
  RawResponse r = send_headers({"X-Custom: yes", "X-Custom: again", "Last-Modified: never"});
  EXPECT_EQ(header_values(r, "X-Custom"), (std::vector<std::string>{"yes", "again"})) << r.raw;
  EXPECT_EQ(header_values(r, "Last-Modified"), std::vector<std::string>{"never"});
}

TEST(PhpOutput, ExpiresIsReadAsADate) {
  RawResponse dated = send_headers({"Expires: Thu, 01 Dec 1994 16:00:00 GMT"});
  const std::vector<std::string> values = header_values(dated, "Expires");
  // Read into the record, written once.
  EXPECT_EQ(values, std::vector<std::string>{"Thu, 01 Dec 1994 16:00:00 GMT"}) << dated.raw;

  RawResponse soon = send_headers({"Expires: soon"});
  EXPECT_EQ(header_values(soon, "Expires"), std::vector<std::string>{"soon"}) << soon.raw;
}

TEST(PhpOutput, PragmaIsSent) {
  RawResponse r = send_headers({"Pragma: no-cache"});
  const std::vector<std::string> values = header_values(r, "Pragma");
  ASSERT_FALSE(values.empty()) << r.raw;
  EXPECT_TRUE(std::all_of(values.begin(), values.end(),
                          [](const std::string& v) { return v == "no-cache"; }));
}

// The server alone frames the answer, and each header a script sends goes
// out once, as sent.
TEST(PhpOutput, ScriptHeadersOnTheWire) {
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
    RawResponse r = send_headers({c.line});
    ASSERT_TRUE(r.parsed) << c.line << ": " << r.raw;
    EXPECT_EQ(header_values(r, c.name), c.values) << c.line << ": " << r.raw;
    EXPECT_EQ(r.body, "headers sent") << c.line;
  }
}

}  // namespace
}  // namespace larkspire::php::testing
