// The application object driven in-process on Qt's offscreen platform: start-up, profile
// switches through the menu items, and failures to start the listener.

#include "shell/app.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "support/test_support.h"

namespace larkspire::shell {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

class ShellAppTest : public ::testing::Test {
 protected:
  // The program "lives" in the temporary folder: its configuration file is
  // larkspire.ini there, and relative roots resolve against that folder.
  std::unique_ptr<App> MakeApp(const std::string& ini, std::string working_directory = {},
                                   bool headless = true) {
    if (working_directory.empty()) working_directory = dir_.Str();
    dir_.Write("larkspire.ini", ini);
    dir_.Write("site_a/index.html", "site a");
    dir_.Write("site_b/index.html", "site b");
    // The engine starts once per process and never again, so the application tests
    // name a library that does not exist: the forms run without PHP.
    return std::make_unique<App>(AppEnvironment{(dir_.Path() / "larkspire").string(),
                                                     working_directory, headless,
                                                     "libphp-absent-in-app-tests.so"});
  }

  std::string Ini(std::uint16_t port_a, std::uint16_t port_b) const {
    return "[a]\nporta=" + std::to_string(port_a) + "\nroot=site_a\n[b]\nporta=" +
           std::to_string(port_b) + "\nroot=" + dir_.Str() + "/site_b/\n";
  }

  // The start line of a profile without a listen key (this machine only),
  // without PHP.
  static std::string ServingLine(const std::string& profile, const std::string& root,
                                 std::uint16_t port, const std::string& configuration) {
    return "larkspire: serving [" + profile + "] " + root + " on http://localhost:" +
           std::to_string(port) +
           "/ (this machine only; listen=all serves the network); "
           "PHP off: libphp-absent-in-app-tests.so not found (configuration " + configuration +
           ")\n";
  }

  static bool WaitForConnections(const App& app, std::size_t count) {
    for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
      if (app.HttpServer().ConnectionCount() == count) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  TempDir dir_;
};

TEST_F(ShellAppTest, StartsOnTheFirstProfileAndSwitchesThroughTheMenu) {
  const auto port_a = testing::FreePort();
  const auto port_b = testing::FreePort();
  auto app = MakeApp(Ini(port_a, port_b));
  EXPECT_EQ(app->ProfileMenu()->title().toStdString(), "Configurações");
  EXPECT_FALSE(app->ProfileMenu()->menuAction()->isVisible());
  EXPECT_FALSE(app->HttpServer().Active());

  app->Start();
  ASSERT_FALSE(app->RequestedExit());
  EXPECT_TRUE(app->ProfileMenu()->menuAction()->isVisible());
  const auto items = app->ProfileMenu()->actions();
  ASSERT_EQ(items.size(), 2);
  EXPECT_EQ(items[0]->text().toStdString(), "a");
  EXPECT_EQ(items[1]->text().toStdString(), "b");
  EXPECT_TRUE(items[0]->isChecked());
  EXPECT_FALSE(items[1]->isChecked());
  EXPECT_EQ(app->TrayMenu()->actions().back()->text().toStdString(), "Sair");
  EXPECT_EQ(app->HttpServer().BoundPorts(), std::vector<std::uint16_t>{port_a});
  EXPECT_EQ(app->DocumentRoot(), dir_.Str() + "/site_a");
  EXPECT_EQ(testing::HttpGet(port_a, "/").body, "site a");

  // A request still arriving when the profile changes.
  testing::ClientSocket slow(port_a);
  slow.Send("GET / HTTP/1.1\r\nHost: x\r\n");
  ASSERT_TRUE(WaitForConnections(*app, 1));

  items[1]->trigger();
  // The switch did not wait for it: the old listener serves it to its end,
  // from the root of the profile now active.
  EXPECT_EQ(app->HttpServer().ConnectionCount(), 0u);
  EXPECT_FALSE(slow.WaitClosed(0ms));
  slow.Send("\r\n");
  EXPECT_EQ(testing::ParseResponse(slow.ReadAll()).body, "site b");
  EXPECT_FALSE(app->RequestedExit());
  EXPECT_FALSE(items[0]->isChecked());
  EXPECT_TRUE(items[1]->isChecked());
  EXPECT_EQ(app->HttpServer().BoundPorts(), std::vector<std::uint16_t>{port_b});
  EXPECT_EQ(app->DocumentRoot(), dir_.Str() + "/site_b");
  EXPECT_FALSE(testing::AcceptsConnections(port_a));
  EXPECT_EQ(testing::HttpGet(port_b, "/").body, "site b");

  // An edited port counts at the next switch, also to the checked profile.
  const auto port_c = testing::FreePort();
  dir_.Write("larkspire.ini", Ini(port_a, port_c) + "[added]\n");
  items[1]->trigger();
  EXPECT_TRUE(items[1]->isChecked());
  EXPECT_EQ(app->HttpServer().BoundPorts(), std::vector<std::uint16_t>{port_c});
  EXPECT_FALSE(testing::AcceptsConnections(port_b));
  // The profile list was read once.
  EXPECT_EQ(app->ProfileMenu()->actions().size(), 2);

  app->Quit();
  EXPECT_EQ(app->RequestedExit(), 0);
}

TEST_F(ShellAppTest, ShowsAmpersandsLiterallyAndAppliesTheSectionAsNamed) {
  const auto port_rd = testing::FreePort();
  const auto port_x = testing::FreePort();
  const auto port_rd_without_ampersand = testing::FreePort();
  auto app = MakeApp("[R&D]\nporta=" + std::to_string(port_rd) + "\n[x]\nporta=" +
                       std::to_string(port_x) + "\n[RD]\nporta=" +
                       std::to_string(port_rd_without_ampersand) + "\n");
  app->Start();
  ASSERT_FALSE(app->RequestedExit());
  const auto items = app->ProfileMenu()->actions();
  ASSERT_EQ(items.size(), 3);
  EXPECT_EQ(items[0]->text().toStdString(), "R&&D");
  EXPECT_EQ(app->HttpServer().BoundPorts(), std::vector<std::uint16_t>{port_rd});
  items[1]->trigger();
  items[0]->trigger();
  EXPECT_EQ(app->HttpServer().BoundPorts(), std::vector<std::uint16_t>{port_rd});
  EXPECT_TRUE(items[0]->isChecked());
}

TEST_F(ShellAppTest, OneSectionMeansTheDefaultProfileAndNoSubmenu) {
  const auto port = testing::FreePort();
  auto app = MakeApp("[Default]\nporta=" + std::to_string(port) + "\nroot=.\n");
  ::testing::internal::CaptureStdout();
  app->Start();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(app->RequestedExit());
  EXPECT_FALSE(app->ProfileMenu()->menuAction()->isVisible());
  EXPECT_TRUE(app->ProfileMenu()->actions().empty());
  EXPECT_EQ(app->ProgramDir(), dir_.Str());
  EXPECT_EQ(app->DocumentRoot(), dir_.Str());
  EXPECT_EQ(out, ServingLine("default", dir_.Str(), port, dir_.Str() + "/larkspire.ini"));
}

// Without a file beside the program the user's file in the configuration
// folder gives the profiles, at start and at every switch; a file beside the
// program comes first. Neither is written.
TEST_F(ShellAppTest, TheUsersFileCountsOnlyWithoutOneBesideTheProgram) {
  testing::TempDir config_home;
  const auto port_a = testing::FreePort();
  const auto port_b = testing::FreePort();
  const auto user_file = config_home.Write("larkspire/larkspire.ini", Ini(port_a, port_b));
  const std::string user_text = testing::ReadFile(user_file);
  const auto user_time = std::filesystem::last_write_time(user_file);

  for (const bool beside : {false, true}) {
    const auto port_beside = testing::FreePort();
    dir_.Write("site_a/index.html", "site a");
    dir_.Write("site_b/index.html", "site b");
    if (beside) {
      dir_.Write("larkspire.ini", "[default]\nporta=" + std::to_string(port_beside) + "\n");
    } else {
      std::filesystem::remove(dir_.Path() / "larkspire.ini");
    }
    auto app = std::make_unique<App>(
        AppEnvironment{(dir_.Path() / "larkspire").string(), dir_.Str(), true,
                         "libphp-absent-in-app-tests.so", config_home.Str()});
    ::testing::internal::CaptureStdout();
    app->Start();
    ASSERT_FALSE(app->RequestedExit()) << "beside " << beside;
    if (beside) {
      EXPECT_FALSE(app->ProfileMenu()->menuAction()->isVisible());
      EXPECT_EQ(app->HttpServer().BoundPorts(), std::vector<std::uint16_t>{port_beside});
      const std::string out = ::testing::internal::GetCapturedStdout();
      EXPECT_NE(out.find(" (configuration " + dir_.Str() + "/larkspire.ini)\n"), std::string::npos)
          << out;
    } else {
      const auto items = app->ProfileMenu()->actions();
      ASSERT_EQ(items.size(), 2);
      EXPECT_EQ(app->HttpServer().BoundPorts(), std::vector<std::uint16_t>{port_a});
      items[1]->trigger();
      EXPECT_EQ(app->HttpServer().BoundPorts(), std::vector<std::uint16_t>{port_b});
      EXPECT_EQ(app->DocumentRoot(), dir_.Str() + "/site_b");
      const std::string out = ::testing::internal::GetCapturedStdout();
      EXPECT_EQ(out, ServingLine("a", dir_.Str() + "/site_a", port_a, user_file.string()) +
                         ServingLine("b", dir_.Str() + "/site_b", port_b, user_file.string()));
    }
    app.reset();
  }
  EXPECT_EQ(testing::ReadFile(user_file), user_text);
  EXPECT_EQ(std::filesystem::last_write_time(user_file), user_time);
}

// Without the engine (its library is missing here) a script is answered
// 503 with the reason, and not one byte of its source; files still serve.
TEST_F(ShellAppTest, WithoutTheEngineScriptsAnswer503AndFilesServe) {
  const auto port = testing::FreePort();
  auto app = MakeApp("[default]\nporta=" + std::to_string(port) + "\nroot=site_a\nlog=off\n");
  dir_.Write("site_a/wp-config.php", "<?php define('DB_PASSWORD', 'hunter2');");
  dir_.Write("site_a/blog/index.php", "<?php echo 'DB_PASSWORD';");
  ::testing::internal::CaptureStdout();
  app->Start();
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(app->RequestedExit());
  for (const char* target : {"/wp-config.php", "/wp-config.php/extra", "/blog/"}) {
    const auto response = testing::HttpGet(port, target);
    EXPECT_EQ(response.status_code, 503) << target;
    EXPECT_NE(response.body.find("PHP is not available: libphp-absent-in-app-tests.so not found."),
              std::string::npos)
        << response.body;
    EXPECT_EQ(response.body.find("DB_PASSWORD"), std::string::npos) << target;
  }
  EXPECT_EQ(testing::HttpGet(port, "/index.html").body, "site a");
}

// A port that cannot be bound at start-up ends the application with status 1
// after the error is reported: there is nothing to go back to.
TEST_F(ShellAppTest, AFailedListenerStartEndsTheApplication) {
  const auto port_a = testing::FreePort();
  testing::PortHolder taken(port_a);
  auto app = MakeApp(Ini(port_a, testing::FreePort()));
  ::testing::internal::CaptureStderr();
  app->Start();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "larkspire: Could not bind socket. Address and port are already in use.\n");
  EXPECT_EQ(app->RequestedExit(), 1);
  EXPECT_FALSE(app->HttpServer().Active());
}

// A switch to a profile that cannot be applied reports why, then the
// profile that was serving serves on: its port, its root, its check mark.
TEST_F(ShellAppTest, AFailedSwitchKeepsTheProfileThatWasServing) {
  const auto port_a = testing::FreePort();
  const auto port_b = testing::FreePort();
  const auto port_c = testing::FreePort();
  testing::PortHolder taken(port_b);
  const struct {
    const char* what;
    std::string profile_b;  // the lines of [b]
    std::string reported;
    bool restarted;  // the listener was stopped for b, and started again
  } cases[] = {
      {"port in use", "porta=" + std::to_string(port_b) + "\nroot=site_b\n",
       "larkspire: Could not bind socket. Address and port are already in use.\n", true},
      {"fallback refused",
       "porta=" + std::to_string(port_c) + "\nroot=site_b\nfallback=/missing.php\n",
       "larkspire: fallback=/missing.php: no .php file of that path under " + dir_.Str() +
           "/site_b.\n",
       false},
      {"maxbody refused", "porta=" + std::to_string(port_c) + "\nroot=site_b\nmaxbody=lots\n",
       "larkspire: maxbody=lots: a count of bytes, optionally followed by K, M or G.\n", false},
  };
  for (const auto& c : cases) {
    auto app = MakeApp("[a]\nporta=" + std::to_string(port_a) + "\nroot=site_a\n[b]\n" +
                       c.profile_b + "[c]\nporta=" + std::to_string(port_c) +
                       "\nroot=site_b\n");
    ::testing::internal::CaptureStdout();
    app->Start();
    ASSERT_FALSE(app->RequestedExit()) << c.what;
    const auto items = app->ProfileMenu()->actions();
    // A connection open while the switch fails.
    testing::ClientSocket open(port_a);
    open.Send("GET / HTTP/1.1\r\nHost: x\r\n");
    ASSERT_TRUE(WaitForConnections(*app, 1)) << c.what;
    ::testing::internal::CaptureStderr();
    items[1]->trigger();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.reported) << c.what;
    // The connection is not closed, whether the listener was stopped for b
    // or not: a stopped listener serves what it holds to its end.
    EXPECT_FALSE(open.WaitClosed(0ms)) << c.what;
    const std::string serving_a = ServingLine("a", dir_.Str() + "/site_a", port_a,
                                              dir_.Str() + "/larkspire.ini");
    // Started again on the profile that was serving.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              c.restarted ? serving_a + serving_a : serving_a)
        << c.what;
    EXPECT_FALSE(app->RequestedExit()) << c.what;
    EXPECT_TRUE(items[0]->isChecked()) << c.what;
    EXPECT_FALSE(items[1]->isChecked()) << c.what;
    EXPECT_EQ(app->HttpServer().BoundPorts(), std::vector<std::uint16_t>{port_a}) << c.what;
    EXPECT_EQ(app->DocumentRoot(), dir_.Str() + "/site_a") << c.what;
    EXPECT_EQ(testing::HttpGet(port_a, "/").body, "site a") << c.what;
    // And the next switch works.
    items[2]->trigger();
    EXPECT_TRUE(items[2]->isChecked()) << c.what;
    EXPECT_EQ(testing::HttpGet(port_c, "/").body, "site b") << c.what;
    app.reset();
  }
}

// With a display the failure is shown in a modal box; once it is answered
// the application ends.
TEST_F(ShellAppTest, WithADisplayAFailureIsShownInAnErrorBox) {
  QApplication::setApplicationDisplayName(QStringLiteral("larkspire"));
  const auto port = testing::FreePort();
  testing::PortHolder taken(port);
  auto app = MakeApp("[default]\nporta=" + std::to_string(port) + "\n", {}, false);

  struct Seen {
    bool box = false;
    QString caption, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
  } seen;
  QTimer answer;
  QObject::connect(&answer, &QTimer::timeout, [&seen] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    seen = {true, box->windowTitle(), box->text(), box->icon(), box->standardButtons()};
    box->button(QMessageBox::Ok)->click();
  });
  answer.start(10);
  // Should no box come, nothing would end the loops: give up after a while.
  QTimer::singleShot(10000, [] {
    QApplication::closeAllWindows();
    QCoreApplication::exit(2);
  });

  // Run inside the application's loop (as a profile switch does): the failure
  // must end it with status 1.
  QTimer::singleShot(0, [&app] { app->Start(); });
  EXPECT_EQ(QApplication::exec(), 1);
  answer.stop();
  ASSERT_TRUE(seen.box) << "no modal message box was shown";
  EXPECT_EQ(seen.caption.toStdString(), "larkspire");
  EXPECT_EQ(seen.text.toStdString(),
            "Could not bind socket. Address and port are already in use.");
  EXPECT_EQ(seen.icon, QMessageBox::Critical);
  EXPECT_EQ(seen.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
  EXPECT_EQ(app->RequestedExit(), 1);
}

// With a display a failed switch is shown in the box too; once it is
// answered the profile that was serving serves on.
TEST_F(ShellAppTest, WithADisplayAFailedSwitchIsShownAndTheOldProfileServesOn) {
  const auto port_a = testing::FreePort();
  const auto port_b = testing::FreePort();
  testing::PortHolder taken(port_b);
  auto app = MakeApp(Ini(port_a, port_b), {}, false);
  QString text;
  QTimer answer;
  QObject::connect(&answer, &QTimer::timeout, [&text] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    text = box->text();
    box->button(QMessageBox::Ok)->click();
  });
  answer.start(10);
  // Should no box come, the switch would not return: give up after a while.
  QTimer give_up;
  give_up.setSingleShot(true);
  QObject::connect(&give_up, &QTimer::timeout, [] { QApplication::closeAllWindows(); });
  give_up.start(10000);
  app->Start();
  ASSERT_FALSE(app->RequestedExit());
  const auto items = app->ProfileMenu()->actions();
  items[1]->trigger();
  answer.stop();
  EXPECT_EQ(text.toStdString(), "Could not bind socket. Address and port are already in use.");
  EXPECT_FALSE(app->RequestedExit());
  EXPECT_TRUE(items[0]->isChecked());
  EXPECT_EQ(app->HttpServer().BoundPorts(), std::vector<std::uint16_t>{port_a});
  EXPECT_EQ(testing::HttpGet(port_a, "/").body, "site a");
}

TEST_F(ShellAppTest, ARootOverThePathLimitIsRefusedLikeAFailedStart) {
  const auto port = testing::FreePort();
  // Values are cut at 2,047 characters: a relative root and a deep
  // starting folder go over the limit.
  const std::string deep = "/" + std::string(2000, 'r') + "/" + std::string(2000, 's');
  auto app = MakeApp("[default]\nporta=" + std::to_string(port) + "\nroot=" +
                           std::string(200, 't') + "\n",
                       deep);
  ::testing::internal::CaptureStderr();
  app->Start();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("larkspire: The document root is longer than", 0), 0u) << err;
  EXPECT_EQ(app->RequestedExit(), 1);
  EXPECT_FALSE(app->HttpServer().Active());
}

}  // namespace
}  // namespace larkspire::shell

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
