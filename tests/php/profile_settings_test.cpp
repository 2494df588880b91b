// A profile's PHP settings (php.NAME=VALUE) in the program's application,
// with a real engine: set for the profile's requests, changed by a switch
// through the menu, and refused when PHP takes the setting only at start.
// Each test runs in a process of its own (the engine starts once per
// process).

#include <QAction>
#include <QApplication>
#include <QMenu>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "php_site.h"
#include "shell/app.h"
#include "support/test_support.h"

namespace larkspire::php::testing {
namespace {

using larkspire::testing::FreePort;
using larkspire::testing::HttpGet;
using larkspire::testing::TempDir;

// The script's view of the settings: "name=value" lines.
constexpr const char* kSettingsScript = R"(<?php
foreach (['display_errors', 'memory_limit', 'error_reporting', 'upload_max_filesize',
          'max_execution_time'] as $name) {
  echo $name, '=', ini_get($name), "\n";
}
echo 'error_reporting()=', error_reporting(), "\n";
ini_set('memory_limit', '99M');
)";

std::map<std::string, std::string> Settings(const std::string& body) {
  std::map<std::string, std::string> settings;
  std::istringstream lines(body);
  for (std::string line; std::getline(lines, line);) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) settings[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return settings;
}

class PhpProfileSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests' own php.ini, whichever engine.
    ::setenv("PHPRC", (FixturesDir() / "php.ini").c_str(), 1);
    dir_.Write("site/settings.php", kSettingsScript);
    dir_.Write("site/broken.php", "<?php echo 'no end\n");
  }

  std::unique_ptr<shell::App> MakeApp(const std::string& ini) {
    dir_.Write("larkspire.ini", ini);
    auto app = std::make_unique<shell::App>(
        shell::AppEnvironment{(dir_.Path() / "larkspire").string(), dir_.Str(), true});
    return app;
  }

  std::string Profile(const std::string& name, std::uint16_t port, const std::string& keys) const {
    return "[" + name + "]\nporta=" + std::to_string(port) + "\nroot=site\nlog=off\n" + keys;
  }

  TempDir dir_;
};

TEST_F(PhpProfileSettings, EachProfilesRequestsSeeItsOwnAndASwitchTakesTheNewOnes) {
  const auto port_a = FreePort();
  const auto port_b = FreePort();
  auto app = MakeApp(Profile("a", port_a,
                             "php.display_errors=1\nphp.memory_limit=512M\n"
                             "php.error_reporting=E_ALL & ~E_DEPRECATED\n"
                             "php.upload_max_filesize=64M\nphp.max_execution_time=17\n") +
                     Profile("b", port_b,
                             "php.display_errors=0\nphp.memory_limit=64M\n"
                             "php.max_execution_time=17\n"));
  ::testing::internal::CaptureStdout();
  app->Start();
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(app->RequestedExit());
  const auto items = app->ProfileMenu()->actions();
  ASSERT_EQ(items.size(), 2);

  // Twice: a script's own ini_set lasts for its request only.
  for (int round = 0; round < 2; ++round) {
    auto a = Settings(HttpGet(port_a, "/settings.php").body);
    EXPECT_EQ(a["display_errors"], "1");
    EXPECT_EQ(a["memory_limit"], "512M");
    // The expression is evaluated as php.ini evaluates it.
    EXPECT_EQ(a["error_reporting"], std::to_string(32767 & ~8192));
    EXPECT_EQ(a["error_reporting()"], std::to_string(32767 & ~8192));
    EXPECT_EQ(a["upload_max_filesize"], "64M");
    EXPECT_EQ(a["max_execution_time"], "17");
  }
  // A parse error shows in the page while display_errors is on.
  const auto broken = HttpGet(port_a, "/broken.php");
  EXPECT_NE(broken.body.find("Parse error"), std::string::npos) << broken.raw;

  items[1]->trigger();
  ASSERT_FALSE(app->RequestedExit());
  auto b = Settings(HttpGet(port_b, "/settings.php").body);
  EXPECT_EQ(b["display_errors"], "0");
  EXPECT_EQ(b["memory_limit"], "64M");
  // The settings b does not give are php.ini's again.
  EXPECT_EQ(b["error_reporting"], "32767");
  EXPECT_EQ(b["upload_max_filesize"], "16M");
  EXPECT_EQ(b["max_execution_time"], "17");
  EXPECT_EQ(HttpGet(port_b, "/broken.php").body.find("Parse error"), std::string::npos);

  items[0]->trigger();
  EXPECT_EQ(Settings(HttpGet(port_a, "/settings.php").body)["memory_limit"], "512M");
  app->Quit();
}

// expose_php is PHP_INI_SYSTEM: given alike by every profile it is the
// engine's from its start (no X-Powered-By); given by one profile only, a
// switch to it is refused and the profile that was serving serves on.
TEST_F(PhpProfileSettings, ASettingPhpTakesOnlyAtStartIsRefusedUnlessEveryProfileGivesIt) {
  const auto port_a = FreePort();
  const auto port_b = FreePort();
  auto app = MakeApp(Profile("a", port_a, "php.expose_php=1\nphp.no_such_setting=1\n") +
                     Profile("b", port_b, "php.expose_php=1\nphp.allow_url_fopen=0\n"));
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  app->Start();
  const std::string file = dir_.Str() + "/larkspire.ini";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "larkspire: " + file +
                " [a]: php.no_such_setting=1: PHP has no setting no_such_setting; ignored\n");
  ASSERT_FALSE(app->RequestedExit());
  const auto first = HttpGet(port_a, "/settings.php");
  bool powered_by = false;
  for (const auto& line : first.header_lines) powered_by |= line.rfind("X-Powered-By: PHP", 0) == 0;
  EXPECT_TRUE(powered_by) << first.raw;

  ::testing::internal::CaptureStderr();
  app->ProfileMenu()->actions()[1]->trigger();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "larkspire: php.allow_url_fopen=0: PHP takes allow_url_fopen only when it starts; "
            "give it the same value in every profile, or set it in php.ini.\n");
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(app->RequestedExit());
  EXPECT_TRUE(app->ProfileMenu()->actions()[0]->isChecked());
  EXPECT_EQ(app->HttpServer().BoundPorts(), std::vector<std::uint16_t>{port_a});
  EXPECT_EQ(HttpGet(port_a, "/settings.php").status_code, 200);
  app->Quit();
}

// Values PHP refuses in the settings every profile gives (the engine's
// from its start) are named at the start with their file, profile and key
// and PHP's reason, and PHP's own message, which names none of them, is
// not written; the page is served, with the profile's other settings.
TEST_F(PhpProfileSettings, ValuesPhpRefusesAtTheStartAreNamedWithTheirProfileAndKey) {
  const auto port = FreePort();
  auto app = MakeApp(Profile("default", port,
                             "php.memory_limit=lots\nphp.error_reporting=E_AL\n"
                             "php.max_execution_time=17\n"));
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  app->Start();
  const std::string where = "larkspire: " + dir_.Str() + "/larkspire.ini [default]: ";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            where +
                "php.memory_limit=lots: PHP refuses it: Invalid \"memory_limit\" setting. Invalid "
                "quantity \"lots\": no valid leading digits, interpreting as \"0\" for backwards "
                "compatibility\n" +
                where + "php.error_reporting=E_AL: PHP refuses it: E_AL is no PHP constant\n");
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(app->RequestedExit());
  const auto page = HttpGet(port, "/settings.php");
  EXPECT_EQ(page.status_code, 200) << page.raw;
  EXPECT_EQ(Settings(page.body)["max_execution_time"], "17");
  app->Quit();
}

// In one profile: a warning at the start, the value left out; a switch to
// a profile with such a value is refused, and the one serving serves on.
TEST_F(PhpProfileSettings, AValuePhpRefusesIsLeftOutAtTheStartAndRefusesASwitch) {
  const auto port_a = FreePort();
  const auto port_b = FreePort();
  const auto port_c = FreePort();
  auto app = MakeApp(Profile("a", port_a, "php.memory_limit=lots\nphp.max_execution_time=17\n") +
                     Profile("b", port_b, "php.error_reporting=E_ALL & ~E_NOTIC\n") +
                     Profile("c", port_c, "php.error_reporting=E_ALL & ~E_NOTICE\n"));
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  app->Start();
  const std::string file = dir_.Str() + "/larkspire.ini";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "larkspire: " + file +
                " [a]: php.memory_limit=lots: PHP refuses it: Invalid \"memory_limit\" setting. "
                "Invalid quantity \"lots\": no valid leading digits, interpreting as \"0\" for "
                "backwards compatibility; ignored\n");
  ASSERT_FALSE(app->RequestedExit());
  auto a = Settings(HttpGet(port_a, "/settings.php").body);
  EXPECT_EQ(a["memory_limit"], "128M");
  EXPECT_EQ(a["max_execution_time"], "17");

  const auto items = app->ProfileMenu()->actions();
  ::testing::internal::CaptureStderr();
  items[1]->trigger();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "larkspire: " + file +
                " [b]: php.error_reporting=E_ALL & ~E_NOTIC: PHP refuses it: E_NOTIC is no PHP "
                "constant\n");
  EXPECT_FALSE(app->RequestedExit());
  EXPECT_TRUE(items[0]->isChecked());
  EXPECT_EQ(app->HttpServer().BoundPorts(), std::vector<std::uint16_t>{port_a});

  items[2]->trigger();
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(items[2]->isChecked());
  EXPECT_EQ(Settings(HttpGet(port_c, "/settings.php").body)["error_reporting"],
            std::to_string(32767 & ~8));
  app->Quit();
}

TEST_F(PhpProfileSettings, ASettingEveryProfileGivesAlikeIsTheEnginesFromItsStart) {
  const auto port_a = FreePort();
  const auto port_b = FreePort();
  auto app = MakeApp(Profile("a", port_a, "php.expose_php=0\n") +
                     Profile("b", port_b, "php.expose_php=0\n"));
  ::testing::internal::CaptureStdout();
  app->Start();
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(app->RequestedExit());
  const auto response = HttpGet(port_a, "/settings.php");
  EXPECT_EQ(response.status_code, 200) << response.raw;
  for (const auto& line : response.header_lines) {
    EXPECT_NE(line.rfind("X-Powered-By", 0), 0u) << line;
  }
  app->Quit();
}

}  // namespace
}  // namespace larkspire::php::testing

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
