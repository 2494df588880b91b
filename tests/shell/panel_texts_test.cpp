/*
 * Checks the wording shown for a profile: its address line, PHP line, problem counts and failure
 * details. The functions turn plain values into text, so whole strings are compared and no server
 * has to run. The address line takes two steps, with AddressOf turning the listen value and port
 * into what AddressLine prints.
 */
#include "shell/panel_texts.h"

#include <gtest/gtest.h>

namespace larkspire::shell {
namespace {

// Where the menu's address line sends the user, and who it says can
// reach the site, for each kind of `listen`.
TEST(PanelTextsTest, TheAddressLineNamesTheUrlAndWhoCanReachIt) {
  const struct {
    const char* listen;
    const char* line;
  } cases[] = {
      {"localhost", "demo \u2014 http://localhost:8080/ (this machine only)"},
      {"", "demo \u2014 http://localhost:8080/ (every machine on the network)"},
      {"0.0.0.0", "demo \u2014 http://localhost:8080/ (every machine on the network)"},
      {"::", "demo \u2014 http://localhost:8080/ (every machine on the network)"},
      {"127.0.0.2", "demo \u2014 http://127.0.0.2:8080/ (this machine only)"},
      {"::1", "demo \u2014 http://[::1]:8080/ (this machine only)"},
      {"192.0.2.7", "demo \u2014 http://192.0.2.7:8080/ (every machine on the network)"},
      {"2001:db8::7", "demo \u2014 http://[2001:db8::7]:8080/ (every machine on the network)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddressLine("demo", AddressOf(c.listen, 8080)), c.line) << c.listen;
  }
}

TEST(PanelTextsTest, ThePhpLineSaysWhichEngineServesHowManyAtOnce) {
  const struct {
    // Filled by position. With the fourth value true the count is given as threads, with the fifth
    // true as workers, and with neither the line says one script at a time. When the first is
    // false, only the reason in the second is shown.
    PhpState php;
    const char* line;
  } cases[] = {
      {{true, "", "8.2.37", false, true, 8}, "PHP 8.2.37, 8 workers"},
      {{true, "", "8.2.37", false, true, 1}, "PHP 8.2.37, 1 worker"},
      {{true, "", "8.2.37", true, false, 4}, "PHP 8.2.37 thread-safe, 4 threads"},
      {{true, "", "8.2.37", false, false, 1}, "PHP 8.2.37, one script at a time"},
      {{false, "libphp.so not found", "", false, false, 0}, "PHP off: libphp.so not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(PhpLine(c.php), c.line) << c.line;
}

// Only a count of 1 takes the singular. With no problems the tooltip drops its third line
// altogether.
TEST(PanelTextsTest, ProblemsAreCountedInTheMenuAndTheTooltip) {
  EXPECT_EQ(ProblemsCaption(1), "\u26a0 1 problem\u2026");
  EXPECT_EQ(ProblemsCaption(12), "\u26a0 12 problems\u2026");
  EXPECT_EQ(ToolTipText("a", "PHP x", 0), "a\nPHP x");
  EXPECT_EQ(ToolTipText("a", "PHP x", 2), "a\nPHP x\n\u26a0 2 problems");
}

// The failure box's details: the port once the profile was read, the
// profile, the file, and the warnings that may explain the failure.
TEST(PanelTextsTest, FailureDetailsNamePortProfileFileAndWarnings) {
  EXPECT_EQ(FailureDetails(8080, "busy", "/etc/l.ini",
                           {"/etc/l.ini [busy]: unknown key port=80; did you mean porta?"}),
            "Port: 8080\nProfile: [busy]\nFile: /etc/l.ini\n\nWarnings of [busy]:\n"
            "/etc/l.ini [busy]: unknown key port=80; did you mean porta?");
  // Without a port its line is left out, and without warnings the blank line and heading go too.
  EXPECT_EQ(FailureDetails(std::nullopt, "gone", "/etc/l.ini", {}),
            "Profile: [gone]\nFile: /etc/l.ini");
}

}  // namespace
}  // namespace larkspire::shell
