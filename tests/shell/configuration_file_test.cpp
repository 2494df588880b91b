// Where the configuration file is looked for: beside the program first, then
// the user's file in the XDG configuration folder.

#include "shell/configuration_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/test_support.h"

namespace larkspire::shell {
namespace {

// Each case lays out its own folder with either file, both or none, and compares the path
// FindConfigurationFile returns. An empty path means nothing was found.
TEST(ConfigurationFile, BesideTheProgramFirstThenTheUsersFile) {
  struct Case {
    bool beside;
    bool user;
    // When false an empty folder name is passed, so the user's file is not found even though it
    // exists, as in the last case.
    bool with_config_home;
    const char* found;  // "beside", "user" or ""
  };
  const Case cases[] = {
      {true, true, true, "beside"},
      {true, false, true, "beside"},
      {false, true, true, "user"},
      {false, false, true, ""},
      {false, true, false, ""},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so that no file of an earlier case is found.
    testing::TempDir dir;
    const std::string program = dir.Str() + "/bin/larkspire";
    const std::string beside = dir.Str() + "/bin/larkspire.ini";
    const std::string user = dir.Str() + "/config/larkspire/larkspire.ini";
    if (c.beside) dir.Write("bin/larkspire.ini", "[a]\n");
    if (c.user) dir.Write("config/larkspire/larkspire.ini", "[b]\n");
    const std::string home = c.with_config_home ? dir.Str() + "/config" : "";
    const std::string expected = std::string(c.found) == "beside" ? beside
                                 : std::string(c.found) == "user" ? user
                                                                  : "";
    EXPECT_EQ(FindConfigurationFile(program, home), expected)
        << "beside " << c.beside << ", user " << c.user << ", home " << home;
  }
}

// Sets an environment variable for the life of the object (unset: null).
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    // The value is copied, since the pointer from getenv may not outlive the setenv below.
    if (const char* old = std::getenv(name)) old_ = old;
    // Null and "" differ here: null removes the variable, "" leaves it set but empty. The table
    // below has a case of each.
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would put the old value back a second time, at the wrong moment.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ConfigurationFile, TheUsersFolderComesFromXdgConfigHomeOrHome) {
  struct Case {
    const char* xdg_config_home;  // null: unset
    const char* home;
    const char* expected;
  };
  const Case cases[] = {
      {"/etc/xdg-user", "/home/me", "/etc/xdg-user"},
      {nullptr, "/home/me", "/home/me/.config"},
      {"", "/home/me", "/home/me/.config"},
      // A relative value is not a valid XDG_CONFIG_HOME.
      {"config", "/home/me", "/home/me/.config"},
      {nullptr, nullptr, ""},
      {"/etc/xdg-user", nullptr, "/etc/xdg-user"},
  };
  for (const auto& c : cases) {
    // Both objects live for one pass of the loop, so the real values are back before the next case
    // saves them again.
    ScopedVariable xdg("XDG_CONFIG_HOME", c.xdg_config_home);
    ScopedVariable home("HOME", c.home);
    EXPECT_EQ(UserConfigurationHome(), c.expected)
        << "XDG_CONFIG_HOME " << (c.xdg_config_home ? c.xdg_config_home : "(unset)") << ", HOME "
        << (c.home ? c.home : "(unset)");
  }
}

}  // namespace
}  // namespace larkspire::shell
