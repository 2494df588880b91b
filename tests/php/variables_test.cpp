// The server variables a script sees, and the runner's information table.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine_environment.h"
#include "http/connection.h"
#include "php/server_variables.h"

namespace larkspire::php::testing {
namespace {

using larkspire::testing::RawResponse;

// "Basic " + base64("user:s3cret")
constexpr const char* kAuthorization = "Basic dXNlcjpzM2NyZXQ=";

// Header lines for the request with every variable, each ended by CRLF so that they can go into
// the request as they stand. The values come back word for word in the expected list of
// EveryVariableForAKnownRequest, so a change here needs the same change there. Content-Type,
// Content-Length and the header behind HTTP_IDSESSION are left out on purpose: that test also
// checks that their variables are absent.
std::string KnownHeaders() {
  // The first literal is made a std::string because C++ cannot add a literal to the const char* of
  // kAuthorization.
  return std::string("Authorization: ") + kAuthorization +
         "\r\n"
         "Cookie: c=1\r\n"
         "User-Agent: TestAgent/1.0\r\n"
         "Cache-Control: no-cache\r\n"
         "Date: Tue, 15 Nov 1994 08:12:31 GMT\r\n"
         "Accept: text/html\r\n"
         "From: someone@example.org\r\n"
         "If-Modified-Since: Sat, 29 Oct 1994 19:43:31 GMT\r\n"
         "Referer: http://example.org/from\r\n"
         "Content-Encoding: identity\r\n"
         "Content-Version: 2\r\n"
         "Derived-From: 1\r\n"
         "Expires: Thu, 01 Dec 1994 16:00:00 GMT\r\n"
         "Title: A title\r\n"
         "Accept-Language: pt-BR\r\n"
         "Accept-Encoding: gzip\r\n"
         "X-Extra-Thing: extra value\r\n";
}

// Sends one request, reads the dumped $_SERVER into a map and compares it by name, so the order of
// the dump does not matter. A variable that is neither expected nor listed as absent goes
// unreported.
TEST(PhpVariables, EveryVariableForAKnownRequest) {
  PhpSite& site = EngineSite();
  const std::string port = std::to_string(site.Port());
  RawResponse r = Get(site.Port(), "/dump.php?x=1", KnownHeaders());
  ASSERT_EQ(r.status_code, 200) << r.raw;
  const std::map<std::string, std::string> server = DumpSection(r.body, 'S');
  const std::string root = site.DocumentRoot();

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"PHP_SELF", "/dump.php"},
      {"AUTH_TYPE", "Basic"},
      {"AUTH_NAME", "user"},
      {"AUTH_PASS", "s3cret"},
      {"GATEWAY_INTERFACE", "CGI/1.1"},
      {"QUERY_STRING", "x=1"},
      {"REMOTE_ADDR", "127.0.0.1"},
      {"REMOTE_HOST", http::ReverseLookup("127.0.0.1")},
      {"REMOTE_USER", "user"},
      {"REQUEST_METHOD", "GET"},
      {"SCRIPT_NAME", "/dump.php"},
      {"SERVER_NAME", "127.0.0.1:" + port},
      {"SERVER_PORT", port},
      {"SERVER_PROTOCOL", "HTTP/1.1"},
      {"SERVER_SOFTWARE", kTestServerSoftware},
      {"HTTP_COOKIE", "c=1"},
      {"HTTP_USER_AGENT", "TestAgent/1.0"},
      {"URL", "/dump.php"},
      {"HTTP_CACHE_CONTROL", "no-cache"},
      {"HTTP_DATE", "Tue, 15 Nov 1994 08:12:31 GMT"},
      {"HTTP_ACCEPT", "text/html"},
      {"HTTP_FROM", "someone@example.org"},
      {"HTTP_HOST", "127.0.0.1:" + port},
      {"HTTP_IF_MODIFIED_SINCE", "Sat, 29 Oct 1994 19:43:31 GMT"},
      {"HTTP_REFERER", "http://example.org/from"},
      {"HTTP_CONTENT_ENCODING", "identity"},
      {"HTTP_CONTENT_VERSION", "2"},
      {"HTTP_DERIVED_FROM", "1"},
      {"HTTP_EXPIRES", "Thu, 01 Dec 1994 16:00:00 GMT"},
      {"HTTP_TITLE", "A title"},
      {"HTTP_CONNECTION", "close"},
      {"HTTP_AUTHORIZATION", kAuthorization},
      {"DOCUMENT_ROOT", root},
      {"SERVER_ADMIN", kTestServerAdmin},
      {"SERVER_ADDR", "127.0.0.1"},
      {"HTTP_ACCEPT_LANGUAGE", "pt-BR"},
      {"HTTP_ACCEPT_ENCODING", "gzip"},
      {"HTTP_CLIENT_IP", "127.0.0.1"},
      {"REDIRECT_STATUS", "200"},
      {"HTTP_REDIRECT_STATUS", "200"},
      {"REDIRECT_URL", "/dump.php"},
      // Registered after the 45.
      {"REQUEST_URI", "/dump.php?x=1"},
      {"SCRIPT_FILENAME", root + "/dump.php"},
      {"REQUEST_SCHEME", "http"},
      {"HTTP_X_EXTRA_THING", "extra value"},
  };
  // Every one of the 45 but PATH_INFO and PATH_TRANSLATED, which a URL
  // without extra path after its script does not have, and the three from
  // headers this request does not carry.
  ASSERT_EQ(expected.size(), 1 + kServerVariableTable.size() - 2 - 3 + 4);
  // A missing name ends the test, since its iterator must not be dereferenced; a wrong value is
  // only noted, so one run shows all the wrong ones up to there.
  for (const auto& [name, value] : expected) {
    auto found = server.find(name);
    ASSERT_NE(found, server.end()) << name << " missing in\n" << r.body;
    EXPECT_EQ(found->second, value) << name;
  }
  // The variable must not exist at all: one registered with an empty value counts as 1 and fails.
  for (const char* absent :
       {"PATH_INFO", "PATH_TRANSLATED", "CONTENT_LENGTH", "CONTENT_TYPE", "HTTP_IDSESSION"}) {
    EXPECT_EQ(server.count(absent), 0u) << absent;
  }
  // The client's port: a number, not the server's.
  ASSERT_TRUE(server.count("REMOTE_PORT"));
  // std::stoi throws on text that does not begin with a number, which GoogleTest reports as a
  // failure too.
  EXPECT_GT(std::stoi(server.at("REMOTE_PORT")), 0);
  EXPECT_NE(server.at("REMOTE_PORT"), port);
}

// What a request's headers make of $_SERVER: a variable for each header
// sent and none for a header not sent, repeated lines joined, and
// Authorization of any scheme passed on as sent; PHP_AUTH_USER and
// PHP_AUTH_PW only with Basic credentials, PHP_AUTH_DIGEST only with
// Digest ones, AUTH_TYPE naming them (none without either), as php -S has
// them.
TEST(PhpVariables, HeaderVariablesAreTheHeadersSent) {
  using Expected = std::map<std::string, std::optional<std::string>>;  // none: not there
  // Each case names only the variables it is about; others in the dump are not looked at. An empty
  // string and std::nullopt differ: without credentials AUTH_NAME must be there and empty, while
  // PHP_AUTH_USER must not be there. The two families also part where Basic credentials lack a
  // colon: AUTH_NAME is still "user", but AUTH_TYPE and PHP_AUTH_USER are absent.
  const struct {
    const char* what;
    // Whole header lines with their CRLF. An empty string also turns on the check for empty HTTP_
    // entries at the end of the loop.
    std::string headers;
    Expected expected;
  } cases[] = {
      {"no header",
       "",
       {{"HTTP_AUTHORIZATION", std::nullopt},
        {"HTTP_REFERER", std::nullopt},
        {"HTTP_COOKIE", std::nullopt},
        {"HTTP_USER_AGENT", std::nullopt},
        {"HTTP_IDSESSION", std::nullopt},
        {"CONTENT_TYPE", std::nullopt},
        {"CONTENT_LENGTH", std::nullopt},
        {"PHP_AUTH_USER", std::nullopt},
        {"PHP_AUTH_PW", std::nullopt},
        {"PHP_AUTH_DIGEST", std::nullopt},
        {"AUTH_TYPE", std::nullopt},
        {"AUTH_NAME", ""},
        {"AUTH_PASS", ""},
        {"REMOTE_USER", ""},
        {"HTTP_CONNECTION", "close"},
        {"HTTP_CLIENT_IP", "127.0.0.1"}}},
      {"a header",
       "Referer: http://example.org/from\r\nX-Api-Key: k1\r\nContent-Type: text/plain\r\n",
       {{"HTTP_REFERER", "http://example.org/from"},
        {"HTTP_X_API_KEY", "k1"},
        {"CONTENT_TYPE", "text/plain"},
        {"HTTP_CONTENT_TYPE", std::nullopt},
        {"HTTP_USER_AGENT", std::nullopt}}},
      {"a header sent empty", "Referer:\r\n", {{"HTTP_REFERER", ""}}},
      {"repeated headers",
       "X-Forwarded-For: 10.0.0.1\r\nx-forwarded-for: 10.0.0.2\r\nAccept: text/html\r\n"
       "Accept: */*\r\nCookie: a=1\r\nCookie: b=2\r\n",
       {{"HTTP_X_FORWARDED_FOR", "10.0.0.1, 10.0.0.2"},
        {"HTTP_ACCEPT", "text/html, */*"},
        {"HTTP_COOKIE", "a=1; b=2"}}},
      {"Basic credentials",
       std::string("Authorization: ") + kAuthorization + "\r\n",
       {{"HTTP_AUTHORIZATION", kAuthorization},
        {"AUTH_NAME", "user"},
        {"AUTH_PASS", "s3cret"},
        {"REMOTE_USER", "user"},
        {"AUTH_TYPE", "Basic"},
        {"PHP_AUTH_USER", "user"},
        {"PHP_AUTH_PW", "s3cret"},
        {"PHP_AUTH_DIGEST", std::nullopt}}},
      {"Basic credentials with an empty user and password",
       "Authorization: Basic Og==\r\n",
       {{"AUTH_TYPE", "Basic"}, {"PHP_AUTH_USER", ""}, {"PHP_AUTH_PW", ""}}},
      {"a bearer token",
       "Authorization: Bearer t0k.e-n\r\n",
       {{"HTTP_AUTHORIZATION", "Bearer t0k.e-n"},
        {"AUTH_NAME", ""},
        {"REMOTE_USER", ""},
        {"AUTH_TYPE", std::nullopt},
        {"PHP_AUTH_USER", std::nullopt},
        {"PHP_AUTH_PW", std::nullopt},
        {"PHP_AUTH_DIGEST", std::nullopt}}},
      {"Digest credentials",
       "Authorization: Digest username=\"u\", realm=\"r\"\r\n",
       {{"HTTP_AUTHORIZATION", "Digest username=\"u\", realm=\"r\""},
        {"AUTH_NAME", ""},
        {"AUTH_TYPE", "Digest"},
        {"PHP_AUTH_DIGEST", "username=\"u\", realm=\"r\""},
        {"PHP_AUTH_USER", std::nullopt},
        {"PHP_AUTH_PW", std::nullopt}}},
      {"Basic credentials that do not decode",
       "Authorization: Basic !!!\r\n",
       {{"HTTP_AUTHORIZATION", "Basic !!!"},
        {"AUTH_NAME", ""},
        {"AUTH_PASS", ""},
        {"AUTH_TYPE", std::nullopt},
        {"PHP_AUTH_USER", std::nullopt}}},
      {"Basic without a colon between user and password",
       "Authorization: Basic dXNlcg==\r\n",
       {{"AUTH_NAME", "user"}, {"AUTH_TYPE", std::nullopt}, {"PHP_AUTH_USER", std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawResponse r = Get(EngineSite().Port(), "/dump.php", c.headers);
    // Ends the whole test, not just this case: the cases after it do not run.
    ASSERT_EQ(r.status_code, 200) << r.raw;
    const std::map<std::string, std::string> server = DumpSection(r.body, 'S');
    for (const auto& [name, value] : c.expected) {
      const auto found = server.find(name);
      if (!value) {
        EXPECT_EQ(found, server.end()) << name << " is there";
      } else if (found == server.end()) {
        // Noted without stopping, so the case's other names are still compared; the branch also
        // keeps the end iterator from being dereferenced below.
        ADD_FAILURE() << name << " missing";
      } else {
        EXPECT_EQ(found->second, *value) << name;
      }
    }
    // Without headers of its own, a request shows no empty HTTP_ entry.
    if (c.headers.empty()) {
      // Limited to the HTTP_ names because AUTH_NAME, AUTH_PASS and REMOTE_USER are rightly empty
      // here, and to this case because a header sent empty does give an empty entry.
      for (const auto& [name, value] : server) {
        if (name.starts_with("HTTP_")) {
          EXPECT_FALSE(value.empty()) << name;
        }
      }
    }
  }
}

// The path is reported as the client wrote it: upper case is kept, also in an extension that still
// runs as PHP, and a folder's index.php sees /dir/ rather than /dir/index.php.
TEST(PhpVariables, ScriptNameForDocumentPaths) {
  RawResponse upper = Get(EngineSite().Port(), "/Docs/A.PHP");
  EXPECT_EQ(upper.body, "/Docs/A.PHP") << upper.raw;
  RawResponse folder = Get(EngineSite().Port(), "/dir/");
  EXPECT_EQ(folder.body, "index.php ran: /dir/") << folder.raw;
}

// The value in the information table's row `name`; "(no row)" without one.
std::string RowValue(const std::string& page, const std::string& name) {
  // The bracket before the name and the space after it make the match a whole cell, so looking for
  // URL does not stop at REDIRECT_URL.
  const std::string opening = ">" + name + " </td><td class=\"v\">";
  const std::size_t start = page.find(opening);
  if (start == std::string::npos) return "(no row)";
  const std::size_t value = start + opening.size();
  // The second argument is a length, hence the subtraction. If no closing cell follows, find gives
  // npos and substr returns the rest of the page.
  return page.substr(value, page.find(" </td>", value) - value);
}

TEST(PhpVariables, InformationPageShowsTheRunnerTableWithMasks) {
  // Credentials are sent so that the page has a password to mask.
  RawResponse r = Get(EngineSite().Port(), "/phpinfo.php",
                      std::string("Authorization: ") + kAuthorization + "\r\n");
  ASSERT_EQ(r.status_code, 200) << r.raw.substr(0, 300);
  const std::string& page = r.body;
  std::size_t at = page.find("idPHPRunner Nov 2003");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(page.find(std::string(kHomePage)), std::string::npos);
  // The 45 rows, in order, after the two fixed rows.
  for (const ServerVariable& variable : kServerVariableTable) {
    const std::string_view name = variable.name;
    // The search starts at the row found before, so a row that comes too early is not found and
    // fails the test.
    const std::size_t row = page.find(std::string(">") + std::string(name) + " <", at);
    ASSERT_NE(row, std::string::npos) << name;
    at = row;
  }
  // Neither the password nor its encoded form in the Authorization header may appear anywhere on
  // the page, in the runner's table or outside it.
  EXPECT_EQ(page.find("s3cret"), std::string::npos);
  EXPECT_EQ(page.find("dXNlcjpzM2NyZXQ="), std::string::npos);
  const std::size_t pass_row = page.find(">AUTH_PASS <");
  ASSERT_NE(pass_row, std::string::npos);
  EXPECT_NE(page.find(std::string(kPasswordMask), pass_row), std::string::npos);
  // The other rows show the request's own values.
  EXPECT_EQ(RowValue(page, "SERVER_SOFTWARE"), kTestServerSoftware);
  // A missing row fails here as well, since "(no row)" equals none of the expected values.
  EXPECT_EQ(RowValue(page, "SERVER_ADMIN"), kTestServerAdmin);
  EXPECT_EQ(RowValue(page, "REQUEST_METHOD"), "GET");
  EXPECT_EQ(RowValue(page, "AUTH_NAME"), "user");
}

}  // namespace
}  // namespace larkspire::php::testing
