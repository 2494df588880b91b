// Mapping the header lines a script sent onto the response.

#include "php/header_mapping.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http/mime_table.h"

namespace larkspire::php {
namespace {

using Lines = std::vector<std::string>;

struct Mapped {
  int status;
  std::string location;
  std::string pragma;
  std::string content_type;
  Lines custom;
};

struct Case {
  const char* what;
  Lines sent;
  Mapped expected;
};

class HeaderMapping : public ::testing::Test {
 protected:
  http::TIdMimeTable mime_table_;

  http::TIdHTTPResponseInfo map(const Lines& lines) {
    http::TIdHTTPResponseInfo response(mime_table_, "Larkspire", false);
    for (const std::string& line : lines) response.HeaderLines.Add(line);
    MapScriptHeaders(response);
    return response;
  }
};

TEST_F(HeaderMapping, Table) {
  const std::vector<Case> cases = {
      {"nothing sent", {}, {200, "", "", "text/html", {}}},
      {"status line", {"HTTP/1.1 404 Not Found"}, {404, "", "", "text/html", {}}},
      {"status text not a number", {"HTTP/1.0 abc"}, {200, "", "", "text/html", {}}},
      {"status line without a blank", {"HTTP/1.0"}, {200, "", "", "text/html", {}}},
      {"first status line decides",
       {"HTTP/1.0 201 Made", "X-A: 1", "HTTP/1.0 404 No"},
       {201, "", "", "text/html", {"X-A: 1"}}},
      {"other case is no status line", {"http/1.0 404 x"}, {200, "", "", "text/html", {"http/1.0 404 x"}}},
      {"location alone", {"Location: /a"}, {302, "/a", "", "text/html", {"Location: /a"}}},
      {"location with a status",
       {"HTTP/1.0 301 X", "location: /b"},
       {301, "/b", "", "text/html", {"location: /b"}}},
      {"pragma", {"Pragma: no-cache"}, {200, "", "no-cache", "text/html", {"Pragma: no-cache"}}},
      {"content type", {"content-type: text/plain"}, {200, "", "", "text/plain", {}}},
      {"two content types",
       {"Content-type: text/plain", "Content-Type: text/csv"},
       {200, "", "", "text/plain", {"Content-Type: text/csv"}}},
      {"cookie lines stay",
       {"Set-Cookie: a=1; path=/", "set-cookie: b=2"},
       {200, "", "", "text/html", {"Set-Cookie: a=1; path=/", "set-cookie: b=2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    http::TIdHTTPResponseInfo r = map(c.sent);
    EXPECT_EQ(r.StatusCode(), c.expected.status);
    EXPECT_EQ(r.Location, c.expected.location);
    EXPECT_EQ(r.Pragma, c.expected.pragma);
    EXPECT_EQ(r.ContentType, c.expected.content_type);
    EXPECT_EQ(r.CustomHeaders.Lines(), c.expected.custom);
  }
}

TEST_F(HeaderMapping, OnlyTheExactCaseMakesACookie) {
  http::TIdHTTPResponseInfo r = map({"Set-Cookie: a=1; path=/", "set-cookie: b=2",
                                     "Set-Cookie:c=3", "Set-Cookie: d=4; HttpOnly"});
  ASSERT_EQ(r.OutCookies.Count(), 2u);
  EXPECT_EQ(r.OutCookies[0].Name, "a");
  EXPECT_EQ(r.OutCookies[0].Value, "1");
  EXPECT_EQ(r.OutCookies[0].Attribute("path"), "/");
  EXPECT_EQ(r.OutCookies[1].Name, "d");
}

TEST_F(HeaderMapping, DatesAreReadOrLeftZero) {
  using namespace std::chrono;
  const sys_seconds dec_1994 = sys_days{1994y / December / 1} + 16h;
  http::TIdHTTPResponseInfo dated = map({"Expires: Thu, 01 Dec 1994 16:00:00 GMT",
                                         "Date: Thu, 01 Dec 1994 17:00:00 +0100",
                                         "LastModified: Thu, 01 Dec 1994 16:00:00 GMT"});
  EXPECT_EQ(dated.Expires, dec_1994);
  EXPECT_EQ(dated.Date, dec_1994);
  EXPECT_EQ(dated.LastModified, dec_1994);

  http::TIdHTTPResponseInfo vague =
      map({"Expires: soon", "Date: today", "Last-Modified: Thu, 01 Dec 1994 16:00:00 GMT"});
  EXPECT_FALSE(vague.Expires.has_value());
  EXPECT_FALSE(vague.Date.has_value());
  // Only "LastModified" is read; the other spelling stays a custom line.
  EXPECT_FALSE(vague.LastModified.has_value());
  EXPECT_EQ(vague.CustomHeaders.Count(), 3u);
}

}  // namespace
}  // namespace larkspire::php
