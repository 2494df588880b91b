/*
 * Checks path expansion as pure text work: ExpandPath makes a path absolute and removes ".", ".."
 * and repeated slashes, while ExpandHome only replaces a leading tilde. A path for both would go
 * through ExpandHome first, since ExpandPath is not shown a home folder.
 */
#include "platform/path_expand.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace larkspire::platform {
namespace {

struct ExpandCase {
  const char* input;
  const char* expected;
};

class ExpandPaths : public ::testing::TestWithParam<ExpandCase> {};

TEST_P(ExpandPaths, ByTextAlone) {
  EXPECT_EQ(ExpandPath(GetParam().input), GetParam().expected) << GetParam().input;
}

// A final slash survives only if the input ends in one: "/srv/www/a/../b/" keeps it, while
// "/srv/www/a/.." ends as "/srv/www". Climbing above the root stays at "/".
INSTANTIATE_TEST_SUITE_P(
    Cases, ExpandPaths,
    ::testing::Values(ExpandCase{"/srv/www/", "/srv/www/"},
                      ExpandCase{"/srv/www", "/srv/www"},
                      ExpandCase{"/srv/www/./a/./b", "/srv/www/a/b"},
                      ExpandCase{"/srv/www/a/../b/", "/srv/www/b/"},
                      ExpandCase{"/srv/www/../www2/x", "/srv/www2/x"},
                      ExpandCase{"/srv/www/a/..", "/srv/www"},
                      ExpandCase{"/srv/www/a/.", "/srv/www/a"},
                      ExpandCase{"/../../x", "/x"},
                      ExpandCase{"/..", "/"},
                      ExpandCase{"/", "/"},
                      ExpandCase{"//srv///www//a", "/srv/www/a"},
                      // Names that merely begin with dots are ordinary names.
                      ExpandCase{"/srv/www/..a/...", "/srv/www/..a/..."},
                      ExpandCase{"/srv/www/.hidden/", "/srv/www/.hidden/"},
                      // A backslash is an ordinary byte of a name here.
                      ExpandCase{"/srv/www/..\\..\\x", "/srv/www/..\\..\\x"}));

TEST(ExpandPathRelative, StartsFromTheCurrentFolder) {
  std::string cwd = std::filesystem::current_path().string();
  // The current folder is not known beforehand, so the expected path goes through ExpandPath as
  // well and both sides get the same treatment.
  EXPECT_EQ(ExpandPath("a/../b"), ExpandPath(cwd + "/b"));
}

TEST(ExpandPathRelative, StartsFromTheGivenFolder) {
  EXPECT_EQ(ExpandPath("a/../b/", "/srv/www"), "/srv/www/b/");
  EXPECT_EQ(ExpandPath(".", "/srv/www"), "/srv/www");
  // An empty path gives the folder with a final slash, while "." above gives it without one.
  EXPECT_EQ(ExpandPath("", "/srv/www"), "/srv/www/");
  // Three steps up from a folder two levels deep end at the root.
  EXPECT_EQ(ExpandPath("../../..", "/srv/www"), "/");
  EXPECT_EQ(ExpandPath("/abs/x", "/srv/www"), "/abs/x");
}

TEST(ExpandPathLinks, AreNotResolved) {
  // /proc/self is a link; expansion must leave it and the ".." after it as text.
  EXPECT_EQ(ExpandPath("/proc/self/../self/fd/"), "/proc/self/fd/");
}

// Dots are left alone: "~/a/../b" becomes "/home/u/a/../b". A home folder that already ends in a
// slash does not lead to a double one.
TEST(ExpandHome, TakesALeadingTildeAsTheHomeFolder) {
  const struct {
    const char* path;
    const char* home;
    const char* expected;
  } cases[] = {
      {"~/site", "/home/u", "/home/u/site"},
      {"~", "/home/u", "/home/u"},
      {"~/", "/home/u/", "/home/u/"},
      {"~/a/../b", "/home/u", "/home/u/a/../b"},
      // Only a tilde alone or before "/" is the home folder.
      {"~user/site", "/home/u", "~user/site"},
      {"site/~/x", "/home/u", "site/~/x"},
      {"/srv/~", "/home/u", "/srv/~"},
      {"", "/home/u", ""},
      // Without a home folder nothing changes.
      {"~/site", "", "~/site"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExpandHome(c.path, c.home), c.expected) << c.path << " with " << c.home;
  }
}

}  // namespace
}  // namespace larkspire::platform
