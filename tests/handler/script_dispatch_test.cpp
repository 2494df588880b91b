// Requests that name no file but reach a script: a script followed by extra
// path, and a site's front controller.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "handler/error_pages.h"
#include "handler/script_paths.h"
#include "handler/site.h"
#include "handler/site_settings.h"
#include "http/connection.h"
#include "handler_server.h"
#include "support/test_support.h"

namespace larkspire::handler {
namespace {

using larkspire::testing::RawResponse;
using larkspire::testing::SendRaw;
using larkspire::testing::TempDir;
using testing::HandlerServer;
using testing::RecordingRunner;
using testing::Request;

class ScriptDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    base_.Write("secret.txt", "outside the root");
    base_.Write("www/page.php", "<?php");
    base_.Write("www/UP.PHP", "<?php");
    base_.Write("www/a/s.php", "<?php");
    base_.Write("www/dir.php/inner.php", "<?php");
    base_.Write("www/file.txt", "hello file");
    base_.Write("www/folder/f.txt", "f");
  }

  std::string Root() const { return base_.Str() + "/www"; }

  RawResponse Send(HandlerServer& server, const std::string& target,
                   const std::string& method = "GET") {
    return SendRaw(server.Port(), Request(method, target), false, std::chrono::seconds(5));
  }

  TempDir base_;
};

TEST_F(ScriptDispatch, AScriptFollowedByExtraPathRunsWithThatPathAsPathInfo) {
  RecordingRunner runner(true);
  HandlerServer server(Root(), &runner);
  const struct {
    const char* target;
    const char* file;         // under the root
    const char* script_name;
    const char* path_info;
    const char* document;     // PHP_SELF
  } cases[] = {
      {"/page.php/x/y?q=1", "/page.php", "/page.php", "/x/y", "/page.php/x/y"},
      {"/page.php/", "/page.php", "/page.php", "/", "/page.php/"},
      {"/UP.PHP/more", "/UP.PHP", "/UP.PHP", "/more", "/UP.PHP/more"},
      // A folder with the extension is no script; the search goes on.
      {"/dir.php/inner.php/z", "/dir.php/inner.php", "/dir.php/inner.php", "/z",
       "/dir.php/inner.php/z"},
      // The first script from the left wins.
      {"/a/s.php/b.php/c", "/a/s.php", "/a/s.php", "/b.php/c", "/a/s.php/b.php/c"},
      // The path is mapped as any other: dots and empty segments go.
      {"/page.php/x/../y", "/page.php", "/page.php", "/y", "/page.php/y"},
      {"/page.php//x/./y", "/page.php", "/page.php", "/x/y", "/page.php/x/y"},
      {"/a/s.php%2Fenc%20oded", "/a/s.php", "/a/s.php", "/enc oded", "/a/s.php/enc oded"},
  };
  for (const auto& c : cases) {
    RawResponse response = Send(server, c.target);
    EXPECT_EQ(response.status_code, 200) << c.target;
    EXPECT_EQ(response.body, testing::kScriptAnswer) << c.target;
  }
  const auto calls = runner.Calls();
  ASSERT_EQ(calls.size(), std::size(cases));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(cases[i].target);
    EXPECT_EQ(calls[i].file_path, Root() + cases[i].file);
    EXPECT_EQ(calls[i].url.script_name, cases[i].script_name);
    EXPECT_EQ(calls[i].url.path_info, std::optional<std::string>(cases[i].path_info));
    EXPECT_EQ(calls[i].document, cases[i].document);
    EXPECT_EQ(calls[i].document_root, Root());
  }
}

TEST_F(ScriptDispatch, ExtraPathThatReachesNoScriptIsRefusedOrNotFound) {
  RecordingRunner runner(true);
  HandlerServer server(Root(), &runner);
  const struct {
    const char* target;
    int status;
  } cases[] = {
      {"/file.txt/x", 404},      // not a script
      {"/missing.php/x", 404},   // no such file
      {"/dir.php/x", 404},       // a folder, and nothing after it
      {"/folder/f.txt/x.php", 404},
      // The traversal rules hold for the whole path, the script's included.
      {"/page.php/../../secret.txt", 400},
      {"/a/s.php/../../../secret.txt", 400},
      {"/page.php/..%2F..%2Fsecret.txt", 400},
  };
  for (const auto& c : cases) {
    RawResponse response = Send(server, c.target);
    EXPECT_EQ(response.status_code, c.status) << c.target;
    EXPECT_EQ(response.body, c.status == 404 ? kNotFoundPage : kBadRequestPage) << c.target;
  }
  EXPECT_TRUE(runner.Calls().empty());

  // A script named by its own path has no extra path.
  EXPECT_EQ(Send(server, "/page.php").body, testing::kScriptAnswer);
  ASSERT_EQ(runner.Calls().size(), 1u);
  EXPECT_EQ(runner.Calls()[0].url.path_info, std::nullopt);
  EXPECT_EQ(runner.Calls()[0].url.script_name, "");
}

// A path through a script, and the front controller, would run a script:
// without the engine they are refused, not missing.
TEST_F(ScriptDispatch, WithoutAnActiveEngineExtraPathAndTheFallbackAre503) {
  RecordingRunner runner(false);
  HandlerServer server(Root(), &runner, http::kIdleTimeout, "/page.php");
  EXPECT_EQ(Send(server, "/page.php/x").status_code, 503);
  EXPECT_EQ(Send(server, "/nothing").status_code, 503);
  EXPECT_TRUE(runner.Calls().empty());
}

TEST_F(ScriptDispatch, PathsThatNameNothingRunTheFallbackScript) {
  RecordingRunner runner(true);
  HandlerServer server(Root(), &runner, http::kIdleTimeout, "/a/s.php");
  for (const char* target : {"/nothing/here/?x=1", "/file.txt/x", "/folder/missing"}) {
    RawResponse response = Send(server, target);
    EXPECT_EQ(response.status_code, 200) << target;
    EXPECT_EQ(response.body, testing::kScriptAnswer) << target;
  }
  for (const auto& call : runner.Calls()) {
    EXPECT_EQ(call.file_path, Root() + "/a/s.php");
    EXPECT_EQ(call.url.script_name, "/a/s.php");
    EXPECT_EQ(call.document, "/a/s.php");
    EXPECT_EQ(call.url.path_info, std::nullopt);
  }
  EXPECT_EQ(runner.Calls().size(), 3u);

  // What exists is answered as always; a script with extra path comes first.
  EXPECT_EQ(Send(server, "/file.txt").body, "hello file");
  EXPECT_EQ(Send(server, "/folder").status_code, 302);
  EXPECT_NE(Send(server, "/folder/").body.find("Index of /folder/"), std::string::npos);
  Send(server, "/page.php/x");
  ASSERT_EQ(runner.Calls().size(), 4u);
  EXPECT_EQ(runner.Calls()[3].file_path, Root() + "/page.php");
  // Paths outside the root stay refused.
  EXPECT_EQ(Send(server, "/../secret.txt").status_code, 400);
  EXPECT_EQ(runner.Calls().size(), 4u);
}

TEST_F(ScriptDispatch, AFallbackThatHasGoneAnswersNotFound) {
  RecordingRunner runner(true);
  base_.Write("www/front.php", "<?php");
  HandlerServer server(Root(), &runner, http::kIdleTimeout, "/front.php");
  std::filesystem::remove(base_.Path() / "www/front.php");
  EXPECT_EQ(Send(server, "/nothing").body, kNotFoundPage);
  EXPECT_TRUE(runner.Calls().empty());
}

TEST_F(ScriptDispatch, FallbackValuesNameAPhpFileUnderTheRoot) {
  const struct {
    const char* value;
    const char* script_name;  // null: refused
  } cases[] = {
      {"/page.php", "/page.php"},
      {"page.php", "/page.php"},
      {"/a/./s.php", "/a/s.php"},
      {"//a//s.php", "/a/s.php"},
      {"/UP.PHP", "/UP.PHP"},
      {"/dir.php/inner.php", "/dir.php/inner.php"},
      {"/file.txt", nullptr},
      {"/missing.php", nullptr},
      {"/dir.php", nullptr},
      {"/a/", nullptr},
      {"/", nullptr},
      {"", nullptr},
      {"/../www/page.php", nullptr},
      {"/a/../page.php", nullptr},
  };
  for (const auto& c : cases) {
    const auto found = FindFallbackScript(Root(), c.value);
    if (c.script_name == nullptr) {
      EXPECT_FALSE(found) << c.value;
      continue;
    }
    ASSERT_TRUE(found) << c.value;
    EXPECT_EQ(found->url.script_name, c.script_name) << c.value;
    EXPECT_EQ(found->document, c.script_name) << c.value;
    EXPECT_EQ(found->file_path, Root() + c.script_name) << c.value;
    EXPECT_FALSE(found->url.path_info) << c.value;
  }
}

}  // namespace
}  // namespace larkspire::handler

namespace larkspire::handler {
namespace {

// Only a request that runs a script keeps its body; others are read past.
// The decision is the plan's, made with the answer: it looks at what the
// path names, under the host and settings the answer uses.
TEST(ScriptBodies, KeptOnlyWhereAScriptRuns) {
  TempDir dir;
  dir.Write("a.php", "<?php");
  dir.Write("sub/A.PHP", "<?php");
  dir.Write("s.php", "<?php");
  dir.Write("dir/index.php", "<?php");
  dir.Write("plain/f.txt", "f");
  dir.Write("file.txt", "f");
  dir.Write("php.txt", "f");
  const struct {
    const char* path;
    bool kept;                  // without a front controller
    bool kept_with_fallback;    // with fallback=/a.php
  } cases[] = {
      {"/a.php", true, true},          {"/sub/A.PHP", true, true},
      {"/s.php/extra/path", true, true}, {"/dir/", true, true},
      {"/plain/", false, false},       {"/file.txt", false, false},
      {"/dir", false, false},          {"/php.txt", false, false},
      {"/missing", false, true},       {"/larkspire_icons/folder.gif", false, false},
  };
  RecordingRunner active(true);
  RecordingRunner inactive(false);
  Site site(&active);
  Site with_fallback(&active);
  Site without_engine(&inactive);
  Site without_runner(nullptr);
  SiteSettings settings;
  settings.document_root = dir.Str();
  site.Store(settings);
  without_runner.Store(settings);
  settings.fallback = "/a.php";
  with_fallback.Store(settings);
  without_engine.Store(settings);
  const http::Connection connection(platform::UniqueFd{}, "127.0.0.1", 40000, 8080);
  const auto keeps = [&](Site& each, const http::Request& request) {
    return each.Plan(connection, request)->KeepsBody();
  };
  for (const auto& c : cases) {
    http::Request request;
    request.method = "POST";
    request.uri = c.path;
    request.path = c.path;
    request.host = "127.0.0.1";
    request.content_length = 3;
    EXPECT_EQ(keeps(site, request), c.kept) << c.path;
    EXPECT_EQ(keeps(with_fallback, request), c.kept_with_fallback) << c.path;
    EXPECT_FALSE(keeps(without_engine, request)) << c.path;
    EXPECT_FALSE(keeps(without_runner, request)) << c.path;
    // A host that is not served runs nothing, whatever the path names.
    request.host = "elsewhere.example";
    EXPECT_FALSE(keeps(site, request)) << c.path;
    EXPECT_FALSE(keeps(with_fallback, request)) << c.path;
  }
}

}  // namespace
}  // namespace larkspire::handler
