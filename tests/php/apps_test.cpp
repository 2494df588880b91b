// PHP applications as developers lay them out: scripts with extra path,
// a front controller, the engine's messages on standard error.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine_environment.h"
#include "handler/error_pages.h"
#include "support/test_support.h"

namespace larkspire::php::testing {
namespace {

using larkspire::testing::RawResponse;
using larkspire::testing::TempDir;
using larkspire::testing::LinesOf;
using Values = std::map<std::string, std::string>;

// The "NAME=value" lines of a/s.php.
Values Variables(const std::string& body) {
  Values values;
  std::istringstream lines(body);
  std::string line;
  while (std::getline(lines, line)) {
    // The split is at the first '=', so a value that holds one stays whole:
    // "REQUEST_URI=/a/s.php/x/y?q=1" gives the value "/a/s.php/x/y?q=1". Lines without '=' are
    // dropped, and a name that comes twice keeps its last value.
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

// For "/a/s.php/x/y?q=1" the query is cut at '?', the script's path ends at "/a/s.php", and the
// rest, "/x/y", is the extra path. PATH_TRANSLATED puts that rest under the document root, not
// under the script's folder. A lone "/" after the script still counts as extra path, while none at
// all leaves both variables unset.
TEST(PhpApps, ScriptsWithAndWithoutExtraPath) {
  const std::string root = EngineSite().DocumentRoot();
  const struct {
    const char* target;
    Values expected;  // "-": not set at all
  } cases[] = {
      {"/a/s.php/x/y?q=1",
       {{"SCRIPT_NAME", "/a/s.php"},
        {"URL", "/a/s.php"},
        {"PATH_INFO", "/x/y"},
        {"PATH_TRANSLATED", root + "/x/y"},
        {"PHP_SELF", "/a/s.php/x/y"},
        {"REQUEST_URI", "/a/s.php/x/y?q=1"},
        {"QUERY_STRING", "q=1"},
        {"SCRIPT_FILENAME", root + "/a/s.php"}}},
      {"/a/s.php",
       {{"SCRIPT_NAME", "/a/s.php"},
        {"URL", "/a/s.php"},
        {"PATH_INFO", "-"},
        {"PATH_TRANSLATED", "-"},
        {"PHP_SELF", "/a/s.php"},
        {"REQUEST_URI", "/a/s.php"},
        {"QUERY_STRING", ""},
        {"SCRIPT_FILENAME", root + "/a/s.php"}}},
      {"/a/s.php/?z",
       {{"SCRIPT_NAME", "/a/s.php"},
        {"PATH_INFO", "/"},
        {"PATH_TRANSLATED", root + "/"},
        {"PHP_SELF", "/a/s.php/"},
        {"REQUEST_URI", "/a/s.php/?z"},
        {"QUERY_STRING", "z"}}},
  };
  // Only the names a case lists are compared, so a case may leave some out, as the last one does
  // with URL and SCRIPT_FILENAME.
  for (const auto& c : cases) {
    RawResponse r = Get(EngineSite().Port(), c.target);
    ASSERT_EQ(r.status_code, 200) << c.target << "\n" << r.raw;
    const Values seen = Variables(r.body);
    for (const auto& [name, value] : c.expected) {
      // This has to stop the test, since at() below throws for a name that is not in the map.
      ASSERT_TRUE(seen.count(name)) << c.target << ": " << name << " missing in\n" << r.body;
      EXPECT_EQ(seen.at(name), value) << c.target << ": " << name;
    }
  }
}

// Every method runs the script, which reads the body as sent.
TEST(PhpApps, EveryMethodReachesTheScriptWithItsBody) {
  for (const std::string method : {"PUT", "DELETE", "PATCH", "OPTIONS", "POST", "PROPFIND"}) {
    // The method is part of the body, so an answer made from another request's body would not
    // match. For PUT the body is {"m":"PUT"}, 11 bytes, and the expected answer is
    // PUT|application/json|11|{"m":"PUT"}.
    const std::string body = "{\"m\":\"" + method + "\"}";
    const std::string request = method + " /rest.php?id=4 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Connection: close\r\nContent-Type: application/json\r\n"
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    RawResponse r = larkspire::testing::SendRaw(EngineSite().Port(), request);
    ASSERT_TRUE(r.parsed) << method;
    EXPECT_EQ(r.status_code, method == "POST" ? 201 : 200) << method << "\n" << r.raw;
    EXPECT_EQ(r.Header("X-Method"), method);
    EXPECT_EQ(r.body, method + "|application/json|" + std::to_string(body.size()) + "|" + body);
  }
  // Without a body.
  RawResponse r = larkspire::testing::SendRaw(
      EngineSite().Port(), "DELETE /rest.php HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(r.status_code, 200) << r.raw;
  // With neither Content-Type nor Content-Length sent, the type, the length and the body all come
  // back empty; the length is not "0".
  EXPECT_EQ(r.body, "DELETE|||");
}

TEST(PhpApps, FrontControllerReachedThroughTheFallback) {
  const std::string app = (FixturesDir() / "app" / "public").string();
  // The last argument names the script that answers for paths with nothing behind them. The site
  // `plain` below is built without it and answers one of the same paths with 404.
  PhpSite site(app, &EngineRunner(), http::kIdleTimeout, "/index.php");
  const struct {
    const char* method;
    const char* target;
    int status;
    const char* body;
    const char* script;  // X-Script: SCRIPT_NAME and PHP_SELF; null: not the controller
    const char* query;
  } cases[] = {
      {"GET", "/blog/hello-world/?page=2", 200, "post hello-world page 2",
       "/index.php /index.php", "page=2"},
      // The folder's index document: SCRIPT_NAME and PHP_SELF are the path.
      {"GET", "/?a=b", 200, "home", "/ /", "a=b"},
      {"GET", "/no/such/page", 404, "no route for /no/such/page", "/index.php /index.php", ""},
      {"PUT", "/api/items/7", 200, "{\"id\":7,\"method\":\"PUT\",\"body\":\"a=1\"}",
       "/index.php /index.php", ""},
      {"DELETE", "/api/items/9", 200, "{\"id\":9,\"method\":\"DELETE\",\"body\":\"a=1\"}",
       "/index.php /index.php", ""},
      {"POST", "/api/items/8?x=y", 200, "{\"id\":8,\"method\":\"POST\",\"body\":\"a=1\"}",
       "/index.php /index.php", "x=y"},
      // What exists is served as it is.
      {"GET", "/assets/site.css", 200, "body { color: black; }\n", nullptr, nullptr},
      {"GET", "/tool.php", 200, "tool /tool.php", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    std::string request = std::string(c.method) + " " + c.target +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    // Each case that is not a GET sends the same three bytes, a=1, which the expected JSON answers
    // repeat. Both branches must add the empty line that ends the headers, or the server would go
    // on waiting for more of them.
    if (std::string(c.method) != "GET") {
      request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n\r\na=1";
    } else {
      request += "\r\n";
    }
    RawResponse r = larkspire::testing::SendRaw(site.Port(), request);
    EXPECT_EQ(r.status_code, c.status) << c.target << "\n" << r.raw;
    EXPECT_EQ(r.body, c.body) << c.target;
    // Cases with a null script have a null query too, so neither may be compared. There the
    // missing X-Script header shows that the file itself answered and not the controller.
    if (c.script != nullptr) {
      EXPECT_EQ(r.Header("X-Script"), c.script) << c.target;
      EXPECT_EQ(r.Header("X-Query"), c.query) << c.target;
    } else {
      EXPECT_FALSE(r.Header("X-Script")) << c.target;
    }
  }
  // A path above the root is refused before any fallback.
  EXPECT_EQ(Get(site.Port(), "/../site/echo.php").status_code, 400);

  // The same folder without the key: the 404 page.
  PhpSite plain(app, &EngineRunner());
  RawResponse missing = Get(plain.Port(), "/blog/hello-world/");
  EXPECT_EQ(missing.status_code, 404);
  // The body tells the two kinds of 404 apart: here it is the server's own page, while the
  // controller's 404 above carries the text "no route for /no/such/page".
  EXPECT_EQ(missing.body, handler::kNotFoundPage);
}

TEST(PhpApps, WarningsAndFatalErrorsReachStandardErrorAsOneLineEach) {
  // Workers write where standard error went when their site was served:
  // a site of its own, served once the capture has begun.
  StderrCapture capture;
  PhpSite site(SiteDir().string(), &EngineRunner());
  const std::string script = site.DocumentRoot() + "/logs.php";
  // The requests go one after the other, so the warning's line comes before the fatal error's and
  // the lines can be checked by index.
  RawResponse warning = Get(site.Port(), "/logs.php");
  RawResponse fatal = Get(site.Port(), "/logs.php?what=fatal");
  // The captured text is taken only after both responses have arrived, and before the first check.
  const std::string written = capture.Restore();

  // display_errors is off: the page shows nothing of them.
  EXPECT_EQ(warning.body, "started\ndone\n");
  // Output from before the fatal error still reaches the client; "done" is missing because the
  // script ended at the error.
  EXPECT_EQ(fatal.body, "started\n");
  const std::vector<std::string> lines = LinesOf(written);
  // A count other than two ends the test here, before lines[0] and lines[1] are read. It also
  // catches a message that was split over several lines.
  ASSERT_EQ(lines.size(), 2u) << written;
  EXPECT_EQ(lines[0], "larkspire: PHP Warning:  Undefined variable $undefined_on_purpose in " +
                          script + " on line 9");
  // PHP writes this message over several lines. Each line break is expected as one space, which
  // together with the two spaces PHP puts before "thrown in" makes three after {main}.
  const std::string fatal_start =
      "larkspire: PHP Fatal error:  Uncaught Error: Call to undefined function "
      "no_such_function_here() in " + script + ":7 Stack trace: #0 {main}   thrown in " + script +
      " on line 7";
  EXPECT_EQ(lines[1], fatal_start);
}

}  // namespace
}  // namespace larkspire::php::testing
