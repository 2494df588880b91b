// Values of the server variables from a control block.

#include "php/server_variables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "php/script_request.h"

namespace larkspire::php {
namespace {

// These tests look up server variables in a control block that is filled by hand. The constructor
// points block_ at context_ and request_, and a test then changes the request or the block and
// reads the result through Value(), or passes block_ to the registration and extra-variable
// functions. Because block_ holds pointers, a header added or a path set later shows at the next
// lookup. Googletest builds a new fixture for each test, so no header carries over between tests.
class ServerVariables : public ::testing::Test {
 protected:
  // No socket stands behind the connection, as the descriptor is empty. The ports given here come
  // back as REMOTE_PORT 40000 and SERVER_PORT 8080.
  ServerVariables() : context_(platform::UniqueFd{}, "10.0.0.7", 40000, 8080) {
    block_.connection = &context_;
    block_.request = &request_;
    block_.server_software = "Larkspire";
    block_.server_admin = "admin@example.org";
  }

  std::string Value(std::string_view name) { return ServerVariableValue(&block_, name); }

  // Declared before block_, which points at both, so they are destroyed after it.
  http::Connection context_;
  http::Request request_;
  ScriptRequest block_;
};

TEST_F(ServerVariables, ScriptNameIsCutAfterTheFirstPhp) {
  struct Case {
    std::string path, script_name;
  };
  // The cut falls after the first ".php" in any letter case: "/x.Php.php" ends at "/x.Php", and
  // "/app/page.php/more" loses "/more". A path without ".php" stays whole.
  const std::vector<Case> cases = {
      {"/app/page.php/more", "/app/page.php"},
      {"/a.php", "/a.php"},
      {"/Docs/A.PHP", "/Docs/A.PHP"},
      {"/x.Php.php", "/x.Php"},
      {"/dir/", "/dir/"},
      {"/", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    request_.path = c.path;
    EXPECT_EQ(Value("SCRIPT_NAME"), c.script_name);
    EXPECT_EQ(Value("URL"), c.script_name);
    // REDIRECT_URL keeps the part that SCRIPT_NAME drops.
    EXPECT_EQ(Value("REDIRECT_URL"), c.path);
  }
}

TEST_F(ServerVariables, HeadersAndFixedValues) {
  request_.headers.Add("cache-control: max-age=0");
  request_.headers.Add("Cookie: a=1");
  request_.headers.Add("Cookie: b=2");
  EXPECT_EQ(Value("HTTP_CACHE_CONTROL"), "max-age=0");
  // Cookie lines join with "; ", as one Cookie header would hold them.
  EXPECT_EQ(Value("HTTP_COOKIE"), "a=1; b=2");
  EXPECT_EQ(Value("http_cookie"), "a=1; b=2");  // names compare without regard to case
  // A header that was not sent reads as an empty string.
  EXPECT_EQ(Value("HTTP_REFERER"), "");
  EXPECT_EQ(Value("AUTH_NAME"), "");
  EXPECT_EQ(Value("SERVER_PORT"), "8080");
  EXPECT_EQ(Value("SERVER_SOFTWARE"), "Larkspire");
  EXPECT_EQ(Value("SERVER_ADMIN"), "admin@example.org");
  EXPECT_EQ(Value("REDIRECT_STATUS"), "200");
}

// AUTH_TYPE names the credentials the request carries, and is there only
// with Basic or Digest ones; the scheme the engine is handed follows.
TEST_F(ServerVariables, AuthTypeNamesTheCredentialsSent) {
  // ServerVariableRegistered takes a table entry, not a name, so the entry is looked up first.
  const auto auth_type = std::find_if(kServerVariableTable.begin(), kServerVariableTable.end(),
                                      [](const ServerVariable& v) { return v.name == "AUTH_TYPE"; });
  ASSERT_NE(auth_type, kServerVariableTable.end());
  // Basic follows the decoded flag and not the header's text: "Basic !!!" with the flag false
  // gives no scheme. Digest matches in any letter case but needs a space and something after it,
  // so "digest x" yields "x", while "Digest" alone and "DigestX y" yield nothing.
  const struct {
    const char* authorization;  // null: no header
    bool basic_credentials;     // as the HTTP layer decoded them
    AuthScheme scheme;
    std::string auth_type;  // empty: not registered
    std::string digest;
  } cases[] = {
      {nullptr, false, AuthScheme::kNone, "", ""},
      {"Basic dTpw", true, AuthScheme::kBasic, "Basic", ""},
      {"Basic Og==", true, AuthScheme::kBasic, "Basic", ""},
      {"Basic !!!", false, AuthScheme::kNone, "", ""},
      {"Bearer t0k", false, AuthScheme::kNone, "", ""},
      {"Digest username=\"u\", nonce=\"n\"", false, AuthScheme::kDigest, "Digest",
       "username=\"u\", nonce=\"n\""},
      {"digest x", false, AuthScheme::kDigest, "Digest", "x"},
      {"Digest", false, AuthScheme::kNone, "", ""},
      {"DigestX y", false, AuthScheme::kNone, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authorization != nullptr ? c.authorization : "no header");
    // Add would pile up Authorization headers from earlier cases. Assigning in place keeps
    // block_.request valid.
    request_ = http::Request{};
    if (c.authorization != nullptr) {
      request_.headers.Add(std::string("Authorization: ") + c.authorization);
    }
    request_.basic_credentials = c.basic_credentials;
    EXPECT_EQ(AuthSchemeOf(request_), c.scheme);
    EXPECT_EQ(DigestCredentials(request_), c.digest);
    EXPECT_EQ(ServerVariableRegistered(block_, *auth_type), !c.auth_type.empty());
    EXPECT_EQ(Value("AUTH_TYPE"), c.auth_type);
  }
}

TEST_F(ServerVariables, NothingWithoutABlockOrAConnection) {
  // With credentials on the request, the empty answers below cannot come from their absence.
  request_.auth_user = "user";
  request_.basic_credentials = true;
  EXPECT_EQ(ServerVariableValue(nullptr, "AUTH_TYPE"), "");
  block_.connection = nullptr;
  EXPECT_EQ(Value("AUTH_TYPE"), "");
  EXPECT_EQ(Value("AUTH_NAME"), "");
}

// Host and Content-Type are left out because the table has variables for them, and "Bad Name"
// because of its space. Proxy would become HTTP_PROXY, which many HTTP clients read as their own
// proxy setting. Repeated headers join with ", ", unlike Cookie lines.
TEST_F(ServerVariables, ExtraVariablesCoverOnlyUncoveredHeaders) {
  // REQUEST_URI keeps the percent-encoding and the query as they stand here.
  request_.uri = "/a%20b.php?x=1";
  request_.headers.Add("Host: h");
  request_.headers.Add("Content-Type: text/plain");
  request_.headers.Add("X-Forwarded-For: 1.2.3.4");
  request_.headers.Add("x-forwarded-for: 5.6.7.8");
  request_.headers.Add("Proxy: evil");
  request_.headers.Add("Bad Name: x");
  block_.script_file_name = "/srv/a b.php";
  std::vector<std::string> names;
  for (const ExtraVariable& v : ExtraServerVariables(block_)) names.push_back(v.name + "=" + v.value);
  // Comparing the whole vector also fixes the order of the variables.
  EXPECT_EQ(names, (std::vector<std::string>{"REQUEST_URI=/a%20b.php?x=1",
                                             "SCRIPT_FILENAME=/srv/a b.php", "REMOTE_PORT=40000",
                                             "REQUEST_SCHEME=http",
                                             "HTTP_X_FORWARDED_FOR=1.2.3.4, 5.6.7.8"}));
}

// A variable from a header is there only when the header was sent; the
// others always (PATH_INFO and PATH_TRANSLATED aside).
TEST_F(ServerVariables, HeaderVariablesOnlyForHeadersSent) {
  request_.headers.Add("Referer: http://r/");
  // An underscore in the header's name matches as a hyphen would.
  request_.headers.Add("CACHE_CONTROL: no-store");
  request_.headers.Add("Content-Length: 3");
  request_.headers.Add("Client-IP: 1.1.1.1");  // no header poses as the client's address
  request_.peer_address = "10.0.0.7";
  struct Case {
    std::string_view name;
    bool registered;
  };
  // HTTP_CLIENT_IP and HTTP_REDIRECT_STATUS are registered despite their prefix, since they do not
  // depend on a header. SERVER_NAME is there even without Host.
  const std::vector<Case> cases = {
      {"HTTP_REFERER", true},     {"HTTP_CACHE_CONTROL", true}, {"CONTENT_LENGTH", true},
      {"CONTENT_TYPE", false},    {"HTTP_AUTHORIZATION", false}, {"HTTP_COOKIE", false},
      {"HTTP_IDSESSION", false},  {"HTTP_HOST", false},         {"AUTH_TYPE", false},
      {"HTTP_CLIENT_IP", true},   {"HTTP_REDIRECT_STATUS", true}, {"SERVER_NAME", true},
      {"PATH_INFO", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto variable = std::find_if(kServerVariableTable.begin(), kServerVariableTable.end(),
                                       [&](const ServerVariable& v) { return v.name == c.name; });
    // Stops before the end iterator is dereferenced if the table lacks the name.
    ASSERT_NE(variable, kServerVariableTable.end());
    EXPECT_EQ(ServerVariableRegistered(block_, *variable), c.registered);
  }
  EXPECT_EQ(Value("HTTP_CACHE_CONTROL"), "no-store");
  EXPECT_EQ(Value("HTTP_CLIENT_IP"), "10.0.0.7");
}

}  // namespace
}  // namespace larkspire::php
