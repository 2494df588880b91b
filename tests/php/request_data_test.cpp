// The request's query, form, cookies and body reach the script.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "engine_environment.h"

namespace larkspire::php::testing {
namespace {

using larkspire::testing::RawResponse;
using Values = std::map<std::string, std::string>;

TEST(PhpRequestData, QueryFormAndCookies) {
  RawResponse g = Get(EngineSite().Port(), "/dump.php?a=1&b=two%20words",
                      "Cookie: c=3; d=4\r\nCookie: e=5\r\n");
  // Stops here on a failure, since the sections of an error page would say nothing about the
  // cookies.
  ASSERT_EQ(g.status_code, 200) << g.raw;
  EXPECT_EQ(DumpSection(g.body, 'G'), (Values{{"a", "1"}, {"b", "two words"}}));
  // Every Cookie line, as one.
  EXPECT_EQ(DumpSection(g.body, 'C'), (Values{{"c", "3"}, {"d", "4"}, {"e", "5"}}));
  EXPECT_EQ(DumpSection(g.body, 'S').at("HTTP_COOKIE"), "c=3; d=4; e=5");
  EXPECT_TRUE(DumpSection(g.body, 'P').empty());

  // The body is 12 bytes as sent, which is what CONTENT_LENGTH must report, although %C3%A7
  // decodes to just two bytes in $_POST. b stands in the query alone, so a mix-up of the two
  // sources would show.
  RawResponse p = Post(EngineSite().Port(), "/dump.php?b=2",
                       "application/x-www-form-urlencoded", "a=1&x=%C3%A7");
  ASSERT_EQ(p.status_code, 200) << p.raw;
  EXPECT_EQ(DumpSection(p.body, 'P'), (Values{{"a", "1"}, {"x", "\xC3\xA7"}}));
  // The query is the URL's alone: form fields stay out of $_GET.
  EXPECT_EQ(DumpSection(p.body, 'G'), (Values{{"b", "2"}}));
  const Values server = DumpSection(p.body, 'S');
  // at() throws when the name is missing, so an absent variable fails the test and is not taken
  // for an empty one.
  EXPECT_EQ(server.at("QUERY_STRING"), "b=2");
  EXPECT_EQ(server.at("REQUEST_METHOD"), "POST");
  EXPECT_EQ(server.at("CONTENT_LENGTH"), "12");
  EXPECT_EQ(server.at("CONTENT_TYPE"), "application/x-www-form-urlencoded");
}

TEST(PhpRequestData, RequestWithoutBody) {
  RawResponse r = Get(EngineSite().Port(), "/dump.php");
  ASSERT_EQ(r.status_code, 200) << r.raw;
  // The newlines on both sides tie the match to a whole line, so a longer number cannot pass for
  // this one.
  EXPECT_NE(r.body.find("\nB:0\n"), std::string::npos) << r.body;
  const Values server = DumpSection(r.body, 'S');
  // QUERY_STRING must exist and be empty, unlike the two variables below, which must not exist.
  EXPECT_EQ(server.at("QUERY_STRING"), "");
  // No Content-Length or Content-Type was sent: neither variable is there.
  EXPECT_EQ(server.count("CONTENT_LENGTH"), 0u);
  EXPECT_EQ(server.count("CONTENT_TYPE"), 0u);
}

// The content type is not a form's, so PHP leaves the body unparsed for the script to read as
// input.
TEST(PhpRequestData, RawBodyIsReadableAsInput) {
  const std::string body(100000, 'z');
  RawResponse r = Post(EngineSite().Port(), "/dump.php", "application/octet-stream", body);
  EXPECT_NE(r.body.find("\nB:100000\n"), std::string::npos) << r.body.substr(0, 300);
}

TEST(PhpRequestData, MultipartUploadKeepsEveryByte) {
  // 3145745 bytes: the odd 17 make the data end partway through any block of a round size, where a
  // lost tail would show.
  std::string file(3 * 1024 * 1024 + 17, '\0');
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 random(42);
  for (char& c : file) c = static_cast<char>(random() & 0xFF);
  const std::string boundary = "----larkspire-boundary-7d3a";
  // The CR LF before each boundary belongs to the boundary, not to the part. The file must
  // therefore come back without those two bytes.
  std::string body = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n--" +
                     boundary +
                     "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"blob.bin\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n" +
                     file + "\r\n--" + boundary + "--\r\n";
  RawResponse r =
      Post(EngineSite().Port(), "/upload.php", "multipart/form-data; boundary=" + boundary, body);
  ASSERT_EQ(r.status_code, 200) << r.raw.substr(0, 500);
  EXPECT_EQ(r.Header("X-Name"), "blob.bin");
  EXPECT_EQ(r.Header("X-Field"), "hello");
  ASSERT_EQ(r.body.size(), file.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(r.body == file);
}

}  // namespace
}  // namespace larkspire::php::testing
