/*
 * Checks how the text of a configuration file becomes the settings of one profile. The first tests
 * give single values to the parsers for port, body size, listen address and root. The later ones
 * write larkspire.ini into a temporary folder and read it through ReadProfile, which takes the
 * file, the profile, the program's folder and the starting folder in that order. A bad value ends
 * in one of two ways: a fallback, with a warning for the user, or a std::runtime_error that
 * refuses the profile.
 */
#include "shell/profiles.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/server.h"
#include "platform/ini_file.h"
#include "platform/program_path.h"
#include "platform/text.h"
#include "support/test_support.h"

namespace larkspire::shell {
namespace {

// An optional sign comes first, then decimal digits or hexadecimal ones after 0x, x or $, in
// either case. $1F90 is 4096 + 3840 + 144 = 8080. The whole text must fit this form, so a blank or
// a stray letter gives 80. The sign counts before the range is judged: -$80000000 fits in 32 bits,
// 0x80000000 does not.
TEST(ShellPortTest, ConvertsWholeNumbersAndFallsBackTo80) {
  const struct {
    const char* text;
    // Signed and 32 bits wide, since -1 and 65616 are kept as written and not cut to a port here.
    // The lowest value is spelt -2147483647 - 1 because 2147483648 does not fit an int.
    std::int32_t port;
  } cases[] = {
      {"8080", 8080},        {"0x1F90", 8080},      {"0X1f90", 8080},
      {"$1F90", 8080},       {"x1F90", 8080},       {"X1F90", 8080},
      {"+8080", 8080},       {"-1", -1},            {"0", 0},
      {"-0x10", -16},        {"+$10", 16},          {"65616", 65616},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"0x7FFFFFFF", 2147483647},
      {"-$80000000", -2147483647 - 1},
      {"", 80},              {"80a", 80},           {"a80", 80},
      {"2147483648", 80},    {"-2147483649", 80},   {"0x80000000", 80},
      {"99999999999999999999", 80},
      {"0x", 80},            {"$", 80},             {"-", 80},
      {"+-1", 80},           {"1F90", 80},          {"0x1G", 80},
      {"8 080", 80},         {" 8080", 80},         {"8080.0", 80},
      {"0b101", 80},         {"$-1", 80},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParsePort(c.text), c.port) << '"' << c.text << '"';
  }
}

// K, M and G in either case multiply by 1024, 1024² and 1024³, and blanks around the value are
// dropped. The largest result is 2^63 - 1. 8589934592G is 2^33 times 2^30, exactly 2^63, and so is
// refused although its digits alone would fit.
TEST(ShellMaxBodyTest, BytesWithAnOptionalBinarySuffix) {
  constexpr std::optional<std::uint64_t> kDefault;  // refused
  const struct {
    const char* text;
    // Zero is an accepted value; only an empty optional means refused.
    std::optional<std::uint64_t> bytes;
  } cases[] = {
      {"1048576", 1048576},   {"0", 0},                 {"10K", 10240},
      {"10k", 10240},         {"3M", 3u << 20},         {"2g", std::uint64_t{2} << 30},
      {" 5M ", 5u << 20},     {"9223372036854775807", 9223372036854775807u},
      {"", kDefault},         {"M", kDefault},          {"-1", kDefault},
      {"1.5M", kDefault},     {"10T", kDefault},        {"0x10", kDefault},
      {"9223372036854775808", kDefault},                {"8589934592G", kDefault},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseMaxBody(c.text), c.bytes) << '"' << c.text << '"';
  }
}

TEST(ShellListenTest, LocalhostAllOrOneAddress) {
  constexpr std::optional<std::string> kRefused;
  const std::string loopback(http::kLoopbackAddresses);
  const struct {
    const char* text;
    // Two kinds of empty: an empty string is accepted and means every address, while an empty
    // optional means the text was refused.
    std::optional<std::string> address;
  } cases[] = {
      {"localhost", loopback}, {" LocalHost ", loopback}, {"all", ""},
      {"ALL", ""},             {"127.0.0.1", "127.0.0.1"}, {"127.0.0.2", "127.0.0.2"},
      {"0.0.0.0", "0.0.0.0"}, {"::1", "::1"},             {"[::1]", "::1"},
      {"fe80::1", "fe80::1"}, {"", kRefused},             {"lan", kRefused},
      {"localhost:80", kRefused}, {"127.0.0.1:80", kRefused}, {"256.1.1.1", kRefused},
      {"[::1", kRefused},     {"127.1", kRefused},        {"*", kRefused},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseListen(c.text), c.address) << '"' << c.text << '"';
  }
}

// Works on the text of the path, so the folders in the table need not exist. "../site/./pages/.."
// from /home/u/work goes up to /home/u, into site, then into pages and back, giving /home/u/site.
// A trailing slash is dropped except for "/" itself, and ".." at the top stays there.
TEST(ShellRootTest, ResolvesAgainstTheStartingFolder) {
  const std::string cwd = "/home/u/work";
  const struct {
    const char* text;
    const char* root;
  } cases[] = {
      {".", "/home/u/work"},
      {"./", "/home/u/work"},
      {"site", "/home/u/work/site"},
      {"site/", "/home/u/work/site"},
      {"../site/./pages/..", "/home/u/site"},
      {"/srv/site", "/srv/site"},
      {"/srv/site/", "/srv/site"},
      {"/srv//site", "/srv/site"},
      {"/srv/./site/../www", "/srv/www"},
      {"/..", "/"},
      {"/", "/"},
      {"../../../..", "/"},
      {"a b/c", "/home/u/work/a b/c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveRoot(c.text, cwd), c.root) << '"' << c.text << '"';
  }
}

// The limit applies to the resolved path, not to the text given. In the last check "/abcd", a
// slash and MaxRootLength() - 4 letters make 5 + 1 + MaxRootLength() - 4, two over the limit,
// although the relative part alone is within it.
TEST(ShellRootTest, RefusesARootLongerThanThePathLimit) {
  // The slash and MaxRootLength() - 1 letters make exactly the longest root accepted; one more
  // letter below is refused.
  const std::string longest = "/" + std::string(MaxRootLength() - 1, 'r');
  EXPECT_EQ(ResolveRoot(longest, "/"), longest);
  // Long only before the ".." is resolved: accepted.
  EXPECT_EQ(ResolveRoot(longest + "/../x", "/"), "/x");
  try {
    ResolveRoot(longest + "r", "/");
    FAIL() << "accepted a root over the limit";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("document root"), std::string::npos) << error.what();
  }
  // Relative roots count with the folder they are resolved against.
  EXPECT_THROW(ResolveRoot(std::string(MaxRootLength() - 4, 'r'), "/abcd"), std::runtime_error);
}

// What the form reads at start-up for a configuration file: which profiles
// the menu offers, which profile is applied first, and its port and root.
struct StartupCase {
  const char* what;
  // An empty string is a different case: the file is there but holds nothing.
  std::optional<std::string> ini;  // none: no configuration file
  // Empty when the file has fewer than two sections, as there is then nothing to choose between.
  std::vector<std::string> menu;
  std::int32_t port;
  // An empty string stands for the program's folder itself.
  std::string root;  // relative to the program's folder; "<cwd>" for the start folder
};

// With two or more sections the first is applied. With fewer the menu is empty and the profile
// named default is read, so a lone [site] is not used at all: its porta=8080 is ignored and the
// port is 80. Keys are not borrowed from other sections either.
TEST(ShellProfileTest, StartupReadsTheFirstProfileOrTheDefaultOne) {
  const StartupCase cases[] = {
      {"no file", std::nullopt, {}, 80, ""},
      {"empty file", "", {}, 80, ""},
      {"one section named site", "[site]\nporta=8080\nroot=/srv\n", {}, 80, ""},
      {"one section named default", "[default]\nporta=8080\nroot=/srv/site/\n", {}, 8080,
       "/srv/site"},
      {"default found without regard to case", "[DEFAULT]\nPORTA=0x1F90\n", {}, 8080, ""},
      {"two sections: the first", "[a]\nporta=$1F90\nroot=.\n[b]\nporta=8081\n", {"a", "b"},
       8080, "<cwd>"},
      {"keys of the first section only", "[a]\n[b]\nporta=8081\nroot=/b\n", {"a", "b"}, 80, ""},
      {"empty values", "[a]\nporta=\nroot=\n[b]\n", {"a", "b"}, 80, ""},
      {"quoted values", "[a]\nporta='8082'\nroot=\"/srv/q/\"\n[b]\n", {"a", "b"}, 8082,
       "/srv/q"},
      {"80a", "[default]\nporta=80a\n", {}, 80, ""},
      {"low 16 bits are the socket's", "[default]\nporta=65616\n", {}, 65616, ""},
      {"-1", "[default]\nporta=-1\n", {}, -1, ""},
      {"relative root", "[default]\nroot=sub/../site\n", {}, 80, "<cwd>/site"},
  };
  for (const auto& c : cases) {
    // A new folder for each row, so the row without a file does not find one left by another row.
    testing::TempDir dir;
    // Only the path matters; no program file is written there.
    const std::string program = (dir.Path() / "larkspire").string();
    const std::string program_dir = platform::DirectoryOf(program);
    const std::string cwd = "/start/folder";
    const std::string config = platform::ConfigurationFilePath(program);
    if (c.ini) dir.Write("larkspire.ini", *c.ini);

    const auto menu = MenuProfiles(platform::IniFile::Load(config).ReadSections());
    EXPECT_EQ(menu, c.menu) << c.what;
    // front() needs a menu that is not empty, so the default name is chosen first in that case.
    const std::string profile = menu.empty() ? std::string(kDefaultProfile) : menu.front();
    // The two folders differ on purpose, to show which one a root came from. No root, or an empty
    // one, gives the program's folder; a relative root is resolved against the starting folder.
    const auto settings = ReadProfile(config, profile, program_dir, cwd);
    EXPECT_EQ(settings.port, c.port) << c.what;
    std::string expected_root = c.root;
    if (expected_root.empty()) expected_root = program_dir;
    // The marker is 5 characters long and is replaced only at the start, so "<cwd>/site" becomes
    // "/start/folder/site".
    if (expected_root.rfind("<cwd>", 0) == 0) expected_root.replace(0, 5, cwd);
    EXPECT_EQ(settings.document_root, expected_root) << c.what;
    // No row sets maxbody, so each keeps the server's own limit.
    EXPECT_EQ(settings.maxbody, http::kMaxBodyBytes) << c.what;
  }
}

TEST(ShellProfileTest, ReadsTheFileAnewEachTime) {
  testing::TempDir dir;
  const auto config = dir.Write("larkspire.ini", "[a]\nporta=8080\n[b]\nporta=8081\n").string();
  EXPECT_EQ(ReadProfile(config, "b", dir.Str(), "/").port, 8081);
  // Same path with new contents. A result remembered from the first call would still say 8081.
  dir.Write("larkspire.ini", "[a]\nporta=8080\n[b]\nporta=9091\n");
  EXPECT_EQ(ReadProfile(config, "b", dir.Str(), "/").port, 9091);
}

TEST(ShellProfileTest, FallbackAndLogKeys) {
  testing::TempDir dir;
  dir.Write("site/index.php", "<?php");
  dir.Write("site/public/app.PHP", "<?php");
  dir.Write("site/readme.txt", "text");
  const std::string root = dir.Str() + "/site";
  const struct {
    const char* keys;
    const char* fallback;  // null: refused with `error`
    bool request_log;
    const char* error;
  } cases[] = {
      {"", "", true, nullptr},
      {"fallback=/index.php", "/index.php", true, nullptr},
      {"fallback=index.php\nlog=on", "/index.php", true, nullptr},
      {"fallback=/public/./app.PHP\nlog=off", "/public/app.PHP", false, nullptr},
      {"fallback=\nlog=Off", "", false, nullptr},
      {"log=OFF", "", false, nullptr},
      {"fallback=/readme.txt", nullptr, true,
       "fallback=/readme.txt: no .php file of that path under <root>."},
      {"fallback=/gone.php", nullptr, true,
       "fallback=/gone.php: no .php file of that path under <root>."},
      {"fallback=/public", nullptr, true,
       "fallback=/public: no .php file of that path under <root>."},
      {"fallback=/../site/index.php", nullptr, true,
       "fallback=/../site/index.php: no .php file of that path under <root>."},
      {"log=quiet", nullptr, true, "log=quiet: the value is on or off."},
      {"maxbody=10Q", nullptr, true,
       "maxbody=10Q: a count of bytes, optionally followed by K, M or G."},
      {"listen=lan", nullptr, true, "listen=lan: the value is localhost, all or one IP address."},
  };
  for (const auto& c : cases) {
    // Rewritten for each row. root=site is relative and resolves against the last argument of
    // ReadProfile, here the temporary folder.
    const auto config =
        dir.Write("larkspire.ini", std::string("[default]\nroot=site\n") + c.keys + "\n").string();
    if (c.fallback == nullptr) {
      try {
        ReadProfile(config, "default", dir.Str(), dir.Str());
        ADD_FAILURE() << "accepted " << c.keys;
      } catch (const std::runtime_error& error) {
        std::string expected = c.error;
        // The real root is known only at run time, so the table holds the 6-character marker
        // <root> in its place. Messages without the marker are compared as they stand.
        if (const auto at = expected.find("<root>"); at != std::string::npos) {
          expected.replace(at, 6, root);
        }
        EXPECT_EQ(error.what(), expected) << c.keys;
      }
      // A refused row has no settings to compare.
      continue;
    }
    const auto settings = ReadProfile(config, "default", dir.Str(), dir.Str());
    EXPECT_EQ(settings.fallback, c.fallback) << c.keys;
    EXPECT_EQ(settings.request_log, c.request_log) << c.keys;
  }
}

// Sets $HOME for one test, and puts the old value back.
class HomeFolder {
 public:
  explicit HomeFolder(const std::string& home) {
    // Copied into a string before setenv runs, because the pointer from getenv may no longer be
    // valid after the environment changes.
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", home.c_str(), 1);
  }
  // A variable that was not set is removed again, since setting it to an empty string would leave
  // later tests a different environment.
  ~HomeFolder() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  // Not copyable: a copy's destructor would put the old value back while the first object still
  // relies on the new one.
  HomeFolder(const HomeFolder&) = delete;
  HomeFolder& operator=(const HomeFolder&) = delete;

 private:
  // Empty when HOME was not set, which is not the same as being set to an empty string.
  std::optional<std::string> old_;
};

// Each value that falls back or is changed on the way gives one warning
// naming the file, the profile and the key; the port and root served are
// what they always were for these values.
TEST(ShellProfileTest, EachValueThatFallsBackGivesOneWarning) {
  testing::TempDir dir;
  dir.Write("site/index.html", "x");
  dir.Write("site/file.txt", "x");
  // Set before any profile is read, because the rows with "~" expect it to lead to the temporary
  // folder.
  const HomeFolder home(dir.Str());
  const struct {
    const char* keys;
    // The number as read, not the port in use. For 88618 the setting stays 88618 while the warning
    // names 88618 - 65536 = 23082, the low 16 bits; -1 likewise stays -1 and is announced as
    // 65535.
    std::int32_t port;
    const char* root;  // under the temporary folder; "" for the folder itself
    // Written without the file and profile that start each message; <dir> stands for the temporary
    // folder.
    std::vector<std::string> warnings;
  } cases[] = {
      {"porta=8080\nroot=site", 8080, "/site", {}},
      {"porta=0\nroot=site", 0, "/site", {}},
      {"porta=abc\nroot=site", 80, "/site", {"porta=abc is not a port number; using 80"}},
      {"porta=23082x\nroot=site", 80, "/site", {"porta=23082x is not a port number; using 80"}},
      {"porta=\nroot=site", 80, "/site", {"porta= is not a port number; using 80"}},
      {"porta=88618\nroot=site", 88618, "/site",
       {"porta=88618 is outside 0 to 65535; using 23082"}},
      {"porta=-1\nroot=site", -1, "/site", {"porta=-1 is outside 0 to 65535; using 65535"}},
      {"port=8080\nroot=site", 80, "/site", {"unknown key port=8080; did you mean porta?"}},
      {"PORTA=8080\nRoot=site", 8080, "/site", {}},
      {"porta=1\nrot=site", 1, "",
       {"unknown key rot=site; did you mean root?", "no root; serving the program's folder <dir>"}},
      {"root=site\nfalback=/x.php", 80, "/site",
       {"unknown key falback=/x.php; did you mean fallback?"}},
      {"root=site\nph.display_errors=1", 80, "/site",
       {"unknown key ph.display_errors=1; did you mean php.display_errors?"}},
      {"root=site\ncolour=blue", 80, "/site", {"unknown key colour=blue; it is ignored"}},
      // Keys the profile may hold are not warned about.
      {"root=site\nlisten=127.0.0.1\nhosts=a\nworkers=2\nlog=on\nmaxbody=1M\n"
       "workerrequests=500\nworkermemory=128M\n"
       "php.display_errors=1\nPHP.memory_limit=1G",
       80, "/site", {}},
      {"porta=1", 1, "", {"no root; serving the program's folder <dir>"}},
      {"root=", 80, "", {"root is empty; serving the program's folder <dir>"}},
      {"root=missing", 80, "/missing",
       {"root=missing: no such folder; every request is answered 404 until it is one"}},
      {"root=site/file.txt", 80, "/site/file.txt",
       {"root=site/file.txt: not a folder; every request is answered 404 until it is one"}},
      // From the home folder, as a shell takes it.
      {"root=~/site", 80, "/site", {}},
      {"root=~", 80, "", {}},
  };
  for (const auto& c : cases) {
    // An empty [b] follows, and its lack of a root must add nothing to the warnings of [a].
    const auto config =
        dir.Write("larkspire.ini", std::string("[a]\n") + c.keys + "\n[b]\n").string();
    const auto settings = ReadProfile(config, "a", dir.Str(), dir.Str());
    EXPECT_EQ(settings.port, c.port) << c.keys;
    EXPECT_EQ(settings.document_root, dir.Str() + c.root) << c.keys;
    std::vector<std::string> expected;
    // Taken by value because the marker is replaced in the copy; the table itself is const.
    for (std::string warning : c.warnings) {
      if (const auto at = warning.find("<dir>"); at != std::string::npos) {
        warning.replace(at, 5, dir.Str());
      }
      expected.push_back(config + " [a]: " + warning);
    }
    // The whole list is compared, so number and order count too. For rot=site the unknown key
    // comes first and the lack of a root second.
    EXPECT_EQ(settings.warnings, expected) << c.keys;
  }
  // A profile the file does not have: nothing to warn about key by key.
  const auto config = dir.Write("larkspire.ini", "[a]\n[b]\n").string();
  // The file has no [default], so not even the lack of a root is reported. [a] does exist, though
  // empty, and so gets that warning below.
  EXPECT_EQ(ReadProfile(config, "default", dir.Str(), dir.Str()).warnings,
            std::vector<std::string>{});
  EXPECT_EQ(ReadProfile(config, "a", dir.Str(), dir.Str()).warnings,
            std::vector<std::string>{config + " [a]: no root; serving the program's folder " +
                                     dir.Str()});
}

// Both "~/site" and "~/site/index.php" are taken from the home folder, and what remains of the
// fallback after the root is kept, here /index.php.
TEST(ShellProfileTest, AFallbackFromTheHomeFolderMustLieUnderTheRoot) {
  testing::TempDir dir;
  dir.Write("site/index.php", "<?php");
  dir.Write("other.php", "<?php");
  const HomeFolder home(dir.Str());
  // Program and starting folder are both "/" in the calls below, so only HOME can lead to the
  // temporary folder. The path is kept and its file rewritten for each step.
  const auto config =
      dir.Write("larkspire.ini", "[default]\nroot=~/site\nfallback=~/site/index.php\n").string();
  EXPECT_EQ(ReadProfile(config, "default", "/", "/").fallback, "/index.php");
  // A path under the root that merely begins with "~" is one as before.
  dir.Write("site/~user/app.php", "<?php");
  dir.Write("larkspire.ini", "[default]\nroot=~/site\nfallback=~user/app.php\n");
  // Only "~" alone or before a slash means the home folder, so "~user" stays an ordinary folder
  // name under the root.
  EXPECT_EQ(ReadProfile(config, "default", "/", "/").fallback, "/~user/app.php");
  // other.php does exist, so the refusal comes from where it lies and not from its absence.
  dir.Write("larkspire.ini", "[default]\nroot=~/site\nfallback=~/other.php\n");
  try {
    ReadProfile(config, "default", "/", "/");
    ADD_FAILURE() << "a fallback outside the root was taken";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(error.what(), "fallback=~/other.php: no .php file of that path under " +
                                dir.Str() + "/site.");
  }
}

// The php. prefix is matched in either case and removed, and quotes around a value are dropped.
// Keys without the prefix are left out, as is "php." with no name after it. Of the two
// display_errors lines the first wins: the value stays 1 and the later 0 adds no entry.
TEST(ShellProfileTest, ReadsThePhpKeysInFileOrder) {
  const platform::IniFile ini(
      "[a]\nphp.display_errors=1\nroot=/x\nPHP.memory_limit=\"512M\"\nphp.=3\n"
      "php.display_errors=0\nphp.error_reporting=E_ALL & ~E_NOTICE\n");
  // The outer parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(ReadPhpSettings(ini, "a"), (std::vector<PhpSetting>{
                                           {"display_errors", "1"},
                                           {"memory_limit", "512M"},
                                           {"error_reporting", "E_ALL & ~E_NOTICE"}}));
}

// The default is the narrow one: without a listen key the server stays on the loopback addresses,
// and only an explicit value such as "all" opens it further.
TEST(ShellProfileTest, ListenAndHostsKeys) {
  testing::TempDir dir;
  const auto config = dir.Write("larkspire.ini",
                                "[none]\n[local]\nlisten=localhost\nhosts=Dev.Test, .apps.test\n"
                                "[any]\nlisten=::1\nhosts=*\n[open]\nlisten=ALL\n")
                          .string();
  const auto none = ReadProfile(config, "none", dir.Str(), dir.Str());
  EXPECT_EQ(none.listen, http::kLoopbackAddresses);  // this machine only, as without the key
  EXPECT_FALSE(none.hosts.any);
  // An empty listen is the result of "ALL", not a sign that the key was absent.
  EXPECT_EQ(ReadProfile(config, "open", dir.Str(), dir.Str()).listen, "");  // every address
  // A profile the file does not have, and a file that is not there, keep
  // the server on this machine as well.
  EXPECT_EQ(ReadProfile(config, "default", dir.Str(), dir.Str()).listen,
            http::kLoopbackAddresses);
  EXPECT_EQ(ReadProfile(dir.Str() + "/absent.ini", "default", dir.Str(), dir.Str()).listen,
            http::kLoopbackAddresses);
  EXPECT_TRUE(none.hosts.names.empty());
  const auto local = ReadProfile(config, "local", dir.Str(), dir.Str());
  EXPECT_EQ(local.listen, http::kLoopbackAddresses);
  // The list is split at commas, blanks are trimmed and names are put in lower case. The leading
  // dot of .apps.test is kept.
  EXPECT_EQ(local.hosts.names, (std::vector<std::string>{"dev.test", ".apps.test"}));
  const auto any = ReadProfile(config, "any", dir.Str(), dir.Str());
  EXPECT_EQ(any.listen, "::1");
  // "*" sets a flag of its own, so code using hosts has to look at any as well as at names.
  EXPECT_TRUE(any.hosts.any);
}

// Whole numbers from 1 to 64 are taken, both ends included, with blanks around them allowed. 0 and
// 65 lie just outside. Unlike a bad port, a bad count refuses the profile instead of falling back.
TEST(ShellProfileTest, WorkersKey) {
  testing::TempDir dir;
  const struct {
    const char* value;  // the key's value; null: no key
    // Empty when the profile has no such key, which leaves the choice of a number to the code
    // using the settings.
    std::optional<std::size_t> workers;
    bool refused;
  } cases[] = {
      {nullptr, std::nullopt, false}, {"1", 1, false},   {" 8 ", 8, false},
      {"64", 64, false},              {"0", {}, true},   {"65", {}, true},
      {"-2", {}, true},               {"4x", {}, true},  {"1e1", {}, true},
      {"100", {}, true},
  };
  for (const auto& c : cases) {
    // A null value writes no workers line at all, which differs from a key with an empty value.
    const std::string keys = c.value ? std::string("workers=") + c.value + "\n" : "";
    const auto config = dir.Write("larkspire.ini", "[default]\n" + keys).string();
    if (c.refused) {
      try {
        ReadProfile(config, "default", dir.Str(), dir.Str());
        ADD_FAILURE() << "accepted " << c.value;
      } catch (const std::runtime_error& error) {
        // The message quotes the value after trimming. Each refused row has a value, so c.value is
        // not null here.
        EXPECT_EQ(error.what(), "workers=" + std::string(platform::TrimBlanks(c.value)) +
                                    ": a whole number from 1 to 64.");
      }
      continue;
    }
    EXPECT_EQ(ReadProfile(config, "default", dir.Str(), dir.Str()).workers, c.workers)
        << (c.value ? c.value : "no key");
  }
}

// The two keys have different forms. Memory takes a suffix, so 128M is 128 × 2^20 = 134217728
// bytes, while the request count takes digits alone and refuses 5k.
TEST(ShellProfileTest, WorkerLimitKeys) {
  testing::TempDir dir;
  const struct {
    const char* keys;
    // Zero is kept as 0, an explicit "no limit", and stays apart from the empty optional of a
    // profile without the key.
    std::optional<std::uint64_t> requests, memory;
    const char* error;  // null: accepted
  } cases[] = {
      {"", std::nullopt, std::nullopt, nullptr},
      {"workerrequests=500\nworkermemory=128M", 500, std::uint64_t{128} << 20, nullptr},
      {"workerrequests=0\nworkermemory=0", 0, 0, nullptr},
      {"workerrequests=5k", {}, {}, "workerrequests=5k: a whole number, 0 for no limit."},
      {"workermemory=lots", {}, {},
       "workermemory=lots: a count of bytes, optionally followed by K, M or G; 0 for no limit."},
  };
  for (const auto& c : cases) {
    const auto config =
        dir.Write("larkspire.ini", std::string("[default]\n") + c.keys + "\n").string();
    if (c.error != nullptr) {
      try {
        ReadProfile(config, "default", dir.Str(), dir.Str());
        ADD_FAILURE() << "accepted " << c.keys;
      } catch (const std::runtime_error& error) {
        // Both sides are C strings, so EXPECT_EQ would compare their addresses instead of the
        // text.
        EXPECT_STREQ(error.what(), c.error);
      }
      continue;
    }
    const auto settings = ReadProfile(config, "default", dir.Str(), dir.Str());
    EXPECT_EQ(settings.worker_requests, c.requests) << c.keys;
    EXPECT_EQ(settings.worker_memory, c.memory) << c.keys;
  }
}

}  // namespace
}  // namespace larkspire::shell
