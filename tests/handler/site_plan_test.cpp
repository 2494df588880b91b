// A request is planned once its head is in, from one view of the site's
// settings, and answered from that plan: a profile switch in between
// changes nothing of it, and an error while planning is answered, not
// thrown.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "handler/site.h"
#include "handler_server.h"
#include "http/connection.h"
#include "http/request.h"
#include "http/response.h"
#include "support/test_support.h"

namespace larkspire::handler {
namespace {

using larkspire::testing::RawResponse;
using larkspire::testing::SendRaw;
using larkspire::testing::TempDir;
using testing::RecordingRunner;

http::Request RequestFor(const std::string& path, const std::string& host = "127.0.0.1") {
  http::Request request;
  request.method = "GET";
  request.uri = path;
  request.path = path;
  request.host = host;
  return request;
}

// Two profiles whose roots hold the same names with different contents,
// each with its own front controller, PHP settings and allowed host.
class PlanAcrossProfiles : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"one", "two"}) {
      const std::string profile = name;
      dir_.Write(profile + "/page.php", "<?php");
      dir_.Write(profile + "/front_" + profile + ".php", "<?php");
      dir_.Write(profile + "/file.txt", "file of " + profile);
      dir_.Write(profile + "/folder/entry_of_" + profile + ".txt", "");
    }
  }

  SiteSettings Profile(const std::string& name) const {
    SiteSettings settings;
    settings.document_root = dir_.Str() + "/" + name;
    settings.fallback = "/front_" + name + ".php";
    settings.php_settings = "memory_limit=" + name;
    settings.allowed_hosts = ParseAllowedHosts(name + ".example");
    return settings;
  }

  TempDir dir_;
  http::Connection connection_{platform::UniqueFd{}, "127.0.0.1", 40000, 8080};
};

TEST_F(PlanAcrossProfiles, APlanKeepsTheSettingsItWasMadeWith) {
  RecordingRunner runner(true);
  Site site(&runner);
  site.Store(Profile("one"));
  const std::string one = dir_.Str() + "/one";

  // Planned under profile "one", answered after "two" is stored.
  http::Request script = RequestFor("/page.php", "one.example");
  http::Request missing = RequestFor("/missing/path", "one.example");
  http::Request file = RequestFor("/file.txt", "one.example");
  http::Request listing = RequestFor("/folder/", "one.example");
  auto script_plan = site.Plan(connection_, script);
  auto missing_plan = site.Plan(connection_, missing);
  auto file_plan = site.Plan(connection_, file);
  auto listing_plan = site.Plan(connection_, listing);
  site.Store(Profile("two"));

  http::Response script_answer("Larkspire");
  script_plan->Answer(connection_, script, script_answer);
  http::Response missing_answer("Larkspire");
  missing_plan->Answer(connection_, missing, missing_answer);
  const auto calls = runner.Calls();
  ASSERT_EQ(calls.size(), 2u);
  const RecordingRunner::Call& page = calls[0];
  EXPECT_EQ(page.file_path, one + "/page.php");
  EXPECT_EQ(page.document_root, one);
  EXPECT_EQ(page.php_settings, "memory_limit=one");
  // The front controller of "one", under the root of "one".
  const RecordingRunner::Call& front = calls[1];
  EXPECT_EQ(front.file_path, one + "/front_one.php");
  EXPECT_EQ(front.url.script_name, "/front_one.php");
  EXPECT_EQ(front.document_root, one);
  EXPECT_EQ(front.php_settings, "memory_limit=one");

  // The host "one.example" was allowed when the request was planned.
  http::Response file_answer("Larkspire");
  file_plan->Answer(connection_, file, file_answer);
  EXPECT_EQ(file_answer.Status(), 200);
  ASSERT_NE(file_answer.File(), nullptr);
  EXPECT_EQ(file_answer.File()->path, one + "/file.txt");

  http::Response listing_answer("Larkspire");
  listing_plan->Answer(connection_, listing, listing_answer);
  EXPECT_EQ(listing_answer.Status(), 200);
  EXPECT_NE(listing_answer.body.find("entry_of_one.txt"), std::string::npos);
  EXPECT_EQ(listing_answer.body.find("entry_of_two"), std::string::npos);

  // A request planned now has the settings of "two" throughout.
  http::Request later = RequestFor("/missing/path", "two.example");
  auto later_plan = site.Plan(connection_, later);
  http::Response later_answer("Larkspire");
  later_plan->Answer(connection_, later, later_answer);
  ASSERT_EQ(runner.Calls().size(), 3u);
  EXPECT_EQ(runner.Calls()[2].file_path, dir_.Str() + "/two/front_two.php");
  EXPECT_EQ(runner.Calls()[2].php_settings, "memory_limit=two");
  // ... and "one.example" is no longer served.
  http::Request old_host = RequestFor("/file.txt", "one.example");
  http::Response refused("Larkspire");
  site.Plan(connection_, old_host)->Answer(connection_, old_host, refused);
  EXPECT_EQ(refused.Status(), 403);
}

TEST_F(PlanAcrossProfiles, AHostRefusedWhenPlannedStaysRefused) {
  RecordingRunner runner(true);
  Site site(&runner);
  site.Store(Profile("one"));
  http::Request request = RequestFor("/page.php", "two.example");
  auto plan = site.Plan(connection_, request);
  EXPECT_FALSE(plan->KeepsBody());
  site.Store(Profile("two"));
  http::Response response("Larkspire");
  plan->Answer(connection_, request, response);
  EXPECT_EQ(response.Status(), 403);
  EXPECT_TRUE(runner.Calls().empty());
}

// A runner that fails when asked whether it is active: the failure comes
// while the request is planned.
class FailingRunner : public RecordingRunner {
 public:
  FailingRunner() : RecordingRunner(true) {}
  bool Active() const override { throw std::runtime_error("engine state <unreadable>"); }
};

TEST(PlanFailure, AnErrorWhilePlanningIsAnswered500WithItsText) {
  TempDir dir;
  dir.Write("page.php", "<?php");
  dir.Write("file.txt", "still served");
  FailingRunner runner;
  testing::HandlerServer server(dir.Str(), &runner);
  const std::string post = testing::Request("POST", "/page.php");
  RawResponse failed = SendRaw(server.Port(), post, false, std::chrono::seconds(5));
  EXPECT_EQ(failed.status_code, 500);
  EXPECT_EQ(failed.body, "engine state <unreadable>");
  EXPECT_TRUE(runner.Calls().empty());
  // The server goes on serving what needs no engine.
  RawResponse file =
      SendRaw(server.Port(), testing::Request("GET", "/file.txt"), false, std::chrono::seconds(5));
  EXPECT_EQ(file.status_code, 200);
  EXPECT_EQ(file.body, "still served");
}

}  // namespace
}  // namespace larkspire::handler
