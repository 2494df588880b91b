// Every method over loopback against a file, a folder, a script, an icon
// and a path that names nothing: GET, HEAD and POST read; OPTIONS is told
// what is allowed; methods that would change something are refused.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "handler/error_pages.h"
#include "handler_server.h"
#include "support/test_support.h"

namespace larkspire::handler {
namespace {

using larkspire::testing::RawResponse;
using larkspire::testing::SendRaw;
using larkspire::testing::TempDir;
using testing::HandlerServer;
using testing::RecordingRunner;

const std::string kAllow = "GET, HEAD, POST, OPTIONS";
const std::string kNotAllowed(kMethodNotAllowedPage);

class Methods : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.Write("file.txt", "hello");
    root_.Write("folder/inside.txt", "x");
    root_.Write("page.php", "<?php source");
    root_.Write("dir/index.php", "<?php index");
  }

  RawResponse Send(const std::string& method, const std::string& target,
                   const std::string& extra = "") {
    return SendRaw(server_->Port(), method + " " + target + " HTTP/1.1\r\nHost: h:1\r\n" +
                                         extra + "\r\n");
  }

  TempDir root_;
  RecordingRunner runner_{true};
  std::unique_ptr<HandlerServer> server_ = std::make_unique<HandlerServer>(root_.Str(), &runner_);
};

TEST_F(Methods, EachMethodAgainstEachKindOfTarget) {
  const std::string k_not_found(kNotFoundPage);
  struct Case {
    const char* method;
    const char* target;
    int status;
    std::string body;
    bool allow;  // carries the Allow header
  } cases[] = {
      // Reading methods, as ever.
      {"GET", "/file.txt", 200, "hello", false},
      {"POST", "/file.txt", 200, "hello", false},
      {"GET", "/page.php", 200, testing::kScriptAnswer, false},
      {"POST", "/dir/", 200, testing::kScriptAnswer, false},
      {"GET", "/nothing", 404, k_not_found, false},
      // OPTIONS: 204 and the methods allowed, wherever it asks.
      {"OPTIONS", "/file.txt", 204, "", true},
      {"OPTIONS", "/folder/", 204, "", true},
      {"OPTIONS", "/folder", 204, "", true},  // no redirect first
      {"OPTIONS", "/nothing", 204, "", true},
      {"OPTIONS", "/larkspire_icons/folder.gif", 204, "", true},
      {"OPTIONS", "*", 204, "", true},
      // A script runs for every method: it alone knows what the method means.
      {"OPTIONS", "/page.php", 200, testing::kScriptAnswer, false},
      {"PATCH", "/page.php", 200, testing::kScriptAnswer, false},
      {"DELETE", "/dir/", 200, testing::kScriptAnswer, false},
      {"PROPFIND", "/page.php", 200, testing::kScriptAnswer, false},
      // Methods that would change a document: refused, nothing reports success.
      {"PUT", "/file.txt", 405, kNotAllowed, true},
      {"PUT", "/nothing", 405, kNotAllowed, true},
      {"DELETE", "/file.txt", 405, kNotAllowed, true},
      {"DELETE", "/folder/", 405, kNotAllowed, true},
      {"DELETE", "/folder", 405, kNotAllowed, true},
      {"PROPFIND", "/folder/", 405, kNotAllowed, true},
      {"TRACE", "/file.txt", 405, kNotAllowed, true},
      {"BREW", "/larkspire_icons/folder.gif", 405, kNotAllowed, true},
      {"X-CUSTOM.1~", "/file.txt", 405, kNotAllowed, true},  // token symbols
      {"put", "/file.txt", 405, kNotAllowed, true},          // upper-cased by the server
      // The path is checked first: a path out of the root is a bad request.
      {"DELETE", "/../outside", 400, std::string(kBadRequestPage), false},
      // Not a method token, or "*" with anything but OPTIONS.
      {"G(E)T", "/file.txt", 400, std::string(kBadRequestPage), false},
      {"GET\"", "/file.txt", 400, std::string(kBadRequestPage), false},
      {"GET", "*", 400, std::string(kBadRequestPage), false},
  };
  for (const auto& c : cases) {
    RawResponse response = Send(c.method, c.target);
    ASSERT_TRUE(response.parsed) << c.method << " " << c.target << ": " << response.raw;
    EXPECT_EQ(response.status_code, c.status) << c.method << " " << c.target;
    EXPECT_EQ(response.body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(response.Header("Allow"),
              c.allow ? std::optional<std::string>(kAllow) : std::nullopt)
        << c.method << " " << c.target;
    if (c.status == 204) {
      EXPECT_EQ(response.status_line, "HTTP/1.1 204 No Content");
      EXPECT_EQ(response.Header("Content-Length"), std::nullopt) << c.target;
      EXPECT_EQ(response.Header("Content-Type"), std::nullopt) << c.target;
    }
    if (c.status == 405) {
      EXPECT_EQ(response.status_line, "HTTP/1.1 405 Method Not Allowed");
      EXPECT_EQ(response.Header("Content-Type"), "text/html; charset=UTF-8");
      EXPECT_EQ(response.Header("Content-Length"), std::to_string(kNotAllowed.size()));
    }
  }
  // The scripts ran with the methods as sent; the file is untouched.
  const auto calls = runner_.Calls();
  ASSERT_EQ(calls.size(), 6u);
  const char* methods[] = {"GET", "POST", "OPTIONS", "PATCH", "DELETE", "PROPFIND"};
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].method, methods[i]);
  EXPECT_EQ(calls[4].file_path, root_.Str() + "/dir/index.php");
  EXPECT_EQ(larkspire::testing::ReadFile(root_.Path() / "file.txt"), "hello");
}

TEST_F(Methods, APutWithABodyIsRefusedWhole) {
  RawResponse response = Send("PUT", "/file.txt", "Content-Length: 5\r\n\r\nGET /");
  EXPECT_EQ(response.status_code, 405);
  EXPECT_EQ(response.body, kNotAllowed);
}

// A script answers every method itself, so without the engine every method
// is refused alike, none with the source.
TEST_F(Methods, InactiveEngineRefusesScriptsForEveryMethod) {
  RecordingRunner inactive(false);
  server_ = std::make_unique<HandlerServer>(root_.Str(), &inactive);
  for (const char* method : {"OPTIONS", "DELETE", "GET", "POST"}) {
    const auto response = Send(method, "/page.php");
    EXPECT_EQ(response.status_code, 503) << method;
    EXPECT_EQ(response.body.find("<?php"), std::string::npos) << method;
  }
  EXPECT_TRUE(inactive.Calls().empty());
}

TEST_F(Methods, FolderRedirectKeepsTheQuery) {
  root_.Mkdir("sub dir");
  const struct {
    const char* target;
    const char* location;
  } cases[] = {
      {"/folder?x=1", "http://h:1/folder/?x=1"},
      {"/folder?a=1&b=%20c", "http://h:1/folder/?a=1&b=%20c"},  // the query as sent
      {"/sub%20dir?q", "http://h:1/sub%20dir/?q"},
      {"/folder?", "http://h:1/folder/"},  // an empty query adds nothing
      {"/folder", "http://h:1/folder/"},
  };
  for (const auto& c : cases) {
    RawResponse response = Send("GET", c.target);
    EXPECT_EQ(response.status_code, 302) << c.target;
    EXPECT_EQ(response.Header("Location"), c.location) << c.target;
  }
}

}  // namespace
}  // namespace larkspire::handler
