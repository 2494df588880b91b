// Mapping the header lines a script sent onto the response.

#include "php/header_mapping.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http/response.h"

namespace larkspire::php {
namespace {

using Lines = std::vector<std::string>;

// What one case expects of the response. Each case starts from a new response, so the values that
// recur, 200 and text/html, are what stays when no sent line sets a status or a type.
struct Mapped {
  int status;
  std::string content_type;
  Lines extra;  // the lines written as sent
};

struct Case {
  const char* what;
  Lines sent;
  Mapped expected;
};

class HeaderMapping : public ::testing::Test {
 protected:
  // Feeds the lines in the order sent, then maps them in a single call. The response is made anew
  // on each call, so no case can see what an earlier one left behind.
  http::Response Map(const Lines& lines) {
    http::Response response("Larkspire");
    for (const std::string& line : lines) response.script_lines.Add(line);
    MapScriptHeaders(response);
    return response;
  }
};

TEST_F(HeaderMapping, Table) {
  // The status can come from two places, and a status line wins over the one a Location implies:
  // "Location: /a" alone gives 302, while "HTTP/1.0 301 X" with "location: /b" stays 301. For the
  // type, the first Content-Type line sets the field and the second remains among the extra lines.
  const std::vector<Case> cases = {
      {"nothing sent", {}, {200, "text/html", {}}},
      {"status line", {"HTTP/1.1 404 Not Found"}, {404, "text/html", {}}},
      {"status text not a number", {"HTTP/1.0 abc"}, {200, "text/html", {}}},
      {"status line without a blank", {"HTTP/1.0"}, {200, "text/html", {}}},
      {"first status line decides",
       {"HTTP/1.0 201 Made", "X-A: 1", "HTTP/1.0 404 No"},
       {201, "text/html", {"X-A: 1"}}},
      // Not a status line, and without a colon no header line either.
      {"other case is no status line", {"http/1.0 404 x"}, {200, "text/html", {}}},
      {"lines that are no header lines are dropped",
       {"", " ", "\t", ": no name", " X-Indented: 1", "No colon", "X-A: 1"},
       {200, "text/html", {"X-A: 1"}}},
      {"a dropped line sets nothing",
       {": Location: /a", " Content-type: text/plain", "HTTP/1.1 201 Made"},
       {201, "text/html", {}}},
      {"location alone", {"Location: /a"}, {302, "text/html", {"Location: /a"}}},
      {"location with a status",
       {"HTTP/1.0 301 X", "location: /b"},
       {301, "text/html", {"location: /b"}}},
      {"pragma", {"Pragma: no-cache"}, {200, "text/html", {"Pragma: no-cache"}}},
      {"content type", {"content-type: text/plain"}, {200, "text/plain", {}}},
      {"two content types",
       {"Content-type: text/plain", "Content-Type: text/csv"},
       {200, "text/plain", {"Content-Type: text/csv"}}},
      {"cookie lines stay",
       {"Set-Cookie: a=1; path=/", "set-cookie: b=2"},
       {200, "text/html", {"Set-Cookie: a=1; path=/", "set-cookie: b=2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    http::Response r = Map(c.sent);
    EXPECT_EQ(r.Status(), c.expected.status);
    EXPECT_EQ(r.content_type, c.expected.content_type);
    // The lists are compared whole, so order, spelling and letter case count: "location: /b" must
    // not come back as "Location: /b".
    EXPECT_EQ(r.extra_headers.Lines(), c.expected.extra);
    EXPECT_TRUE(r.location.empty()) << "a Location line is written as sent, once";
  }
}

// What the script sent is what goes out: each line once, in its place
// among the others, however it is spelt.
TEST_F(HeaderMapping, LinesGoOutOnceAsSent) {
  // The status line comes last here and still sets the status; the answer carries 201 with the
  // text Created, not the script's Made. Content-type leaves its place among the lines for the
  // response's own field. LastModified has two effects: it stays as a line, and its date also
  // yields the Last-Modified header at the end.
  http::Response r = Map({"Set-Cookie: a=1; path=/", "Expires: soon",
                          "Date: Thu, 01 Dec 1994 17:00:00 +0100", "Pragma: no-cache",
                          "LastModified: Thu, 01 Dec 1994 16:00:00 GMT", "set-cookie: b=2",
                          "Location: /next", "Content-type: text/plain", "HTTP/1.1 201 Made"});
  EXPECT_EQ(r.HeaderText(),
            "HTTP/1.1 201 Created\r\nConnection: close\r\nContent-Type: text/plain\r\n"
            "Set-Cookie: a=1; path=/\r\nExpires: soon\r\n"
            "Date: Thu, 01 Dec 1994 17:00:00 +0100\r\nPragma: no-cache\r\n"
            "LastModified: Thu, 01 Dec 1994 16:00:00 GMT\r\nset-cookie: b=2\r\n"
            "Location: /next\r\nServer: Larkspire\r\n"
            "Last-Modified: Thu, 01 Dec 1994 16:00:00 GMT\r\n\r\n");
  // A value that is no date sets nothing; the other spelling is only a line.
  EXPECT_FALSE(Map({"LastModified: soon"}).last_modified.has_value());
  EXPECT_FALSE(Map({"Last-Modified: Thu, 01 Dec 1994 16:00:00 GMT"}).last_modified.has_value());
}

}  // namespace
}  // namespace larkspire::php
