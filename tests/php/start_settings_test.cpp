// Start-up-only PHP settings (PHP_INI_SYSTEM) given by one profile, through
// the program's application with the zygote forked as the program forks
// it: with worker processes a switch starts the engine anew with the
// profile's values and a switch back restores the others; an engine in
// this process (the thread-safe one) refuses such a profile.

#include <gtest/gtest.h>
#include <signal.h>

#include <QAction>
#include <QApplication>
#include <QMenu>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "php/zygote.h"
#include "php_site.h"
#include "shell/app.h"
#include "support/test_support.h"

namespace larkspire::php::testing {

// Forked in main, before Qt's threads; taken by the one App of the test.
std::unique_ptr<Zygote> g_zygote;

namespace {

using namespace std::chrono_literals;
using larkspire::testing::FreePort;
using larkspire::testing::HttpGet;
using larkspire::testing::TempDir;

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// A setting's value as the script sees it, and the worker that ran it.
struct Seen {
  std::string value;
  pid_t pid = 0;
};

Seen Look(std::uint16_t port, const std::string& name) {
  const std::string body = HttpGet(port, "/ini.php?name=" + name).body;
  const auto blank = body.rfind(' ');
  if (blank == std::string::npos) return {body, 0};
  return {body.substr(0, blank), static_cast<pid_t>(std::atoi(body.c_str() + blank + 1))};
}

TEST(PhpStartSettings, AProfilesOwnStartUpSettingsTakeEffectAtTheSwitchAndGoAtTheSwitchBack) {
  TempDir dir;
  dir.Write("site/ini.php", "<?php echo ini_get($_GET['name']), ' ', getmypid();");
  const auto port_a = FreePort();
  const auto port_b = FreePort();
  // allow_url_fopen is always there; opcache.memory_consumption where
  // opcache loads (Debian's conf.d: it is listed without being on). Only
  // b gives them.
  dir.Write("larkspire.ini", "[a]\nporta=" + std::to_string(port_a) +
                                 "\nroot=site\nlog=off\nworkers=2\n"
                                 "[b]\nporta=" +
                                 std::to_string(port_b) +
                                 "\nroot=site\nlog=off\nworkers=2\nphp.allow_url_fopen=0\n"
                                 "php.opcache.memory_consumption=96\n");
  shell::App app(shell::AppEnvironment{.program_file = (dir.Path() / "larkspire").string(),
                                       .working_directory = dir.Str(),
                                       .headless = true,
                                       .zygote = std::move(g_zygote)});
  app.Start();
  ASSERT_FALSE(app.RequestedExit());
  const auto items = app.ProfileMenu()->actions();
  ASSERT_EQ(items.size(), 2);
  const std::string a_memory = Look(port_a, "opcache.memory_consumption").value;
  const bool opcache = !a_memory.empty();
  EXPECT_NE(a_memory, "96");
  const char* zts = std::getenv("LARKSPIRE_EXPECT_ZTS");

  if (zts != nullptr && std::string(zts) == "1") {
    // One engine in this process, started once: b is refused, a serves on.
    ::testing::internal::CaptureStderr();
    items[1]->trigger();
    const std::string refusal = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(refusal.find("php.allow_url_fopen=0: PHP takes allow_url_fopen only when it starts"),
              std::string::npos)
        << refusal;
    EXPECT_TRUE(items[0]->isChecked());
    EXPECT_EQ(Look(port_a, "allow_url_fopen").value, "1");
    app.Quit();
    return;
  }

  struct Expected {
    int item;
    std::uint16_t port;
    std::string allow_url_fopen;
    std::string memory_consumption;
  };
  const Expected a{0, port_a, "1", a_memory};
  const Expected b{1, port_b, "0", "96"};
  std::vector<pid_t> workers_before;
  for (const Expected& expected : {a, b, a, b}) {
    items[expected.item]->trigger();
    ASSERT_FALSE(app.RequestedExit());
    ASSERT_TRUE(items[expected.item]->isChecked()) << "profile " << expected.item;
    // Every request of the profile, on either worker, sees its values.
    std::vector<pid_t> workers;
    for (int round = 0; round < 4; ++round) {
      const Seen allow = Look(expected.port, "allow_url_fopen");
      EXPECT_EQ(allow.value, expected.allow_url_fopen) << "profile " << expected.item;
      workers.push_back(allow.pid);
      if (opcache) {
        EXPECT_EQ(Look(expected.port, "opcache.memory_consumption").value,
                  expected.memory_consumption)
            << "profile " << expected.item;
      }
    }
    // The workers of the profile before end once they have served what
    // they held (a generous bound: they hold nothing).
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (pid_t pid : workers_before) {
      while (Alive(pid) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_FALSE(Alive(pid)) << "worker " << pid << " of the profile before";
    }
    workers_before = workers;
  }
  app.Quit();
}

}  // namespace
}  // namespace larkspire::php::testing

int main(int argc, char** argv) {
  // The tests' own php.ini, read by the engine in the zygote.
  ::setenv("PHPRC", (larkspire::php::testing::FixturesDir() / "php.ini").c_str(), 1);
  try {
    larkspire::php::testing::g_zygote = larkspire::php::Zygote::Fork();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "no zygote: %s\n", error.what());
    return 1;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
