/*
 * Checks the text helpers against tables of inputs and expected results. The comparison, trimming
 * and hex cases pin down behaviour at the edges of ASCII, where a locale-aware function could
 * answer differently. The last two tests cover the text for system error numbers and the escaping
 * of control characters before text is shown.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/error_output.h"
#include "platform/error_text.h"

namespace larkspire::platform {
namespace {

TEST(Text, CaseIsTheLettersAToZOnly) {
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"Content-Length", "content-length", true},
      {"HEAD", "head", true},
      {"", "", true},
      {"abc", "abcd", false},
      // Bytes above 0x7F have no other case, whatever the locale says.
      {"\xC4", "\xE4", false},
      {"\xC4", "\xC4", true},
      // "@" and "`" sit next to the letters but are not letters.
      {"@", "`", false},
      {"[", "{", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualsIgnoringCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
  EXPECT_EQ(AsciiLower("MiXeD \xC4Z"), "mixed \xC4z");
  EXPECT_TRUE(StartsWithIgnoringCase("Basic dXNlcg==", "basic"));
  // The text is shorter than the prefix, so the answer must be false even though every character
  // present matches.
  EXPECT_FALSE(StartsWithIgnoringCase("Bas", "basic"));
}

TEST(Text, BlanksAreSpacesAndTabs) {
  EXPECT_EQ(TrimBlanks(" \t value \t "), "value");
  EXPECT_EQ(TrimBlanks("a b"), "a b");
  EXPECT_EQ(TrimBlanks(" \t "), "");
  EXPECT_EQ(TrimBlanks("\r\nx\n"), "\r\nx\n");
}

TEST(Text, HexDigitsInEitherCase) {
  const std::string digits = "0123456789abcdefABCDEF";
  const int values[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
  for (std::size_t i = 0; i < digits.size(); ++i) {
    EXPECT_EQ(HexDigitValue(digits[i]), values[i]) << digits[i];
  }
  // These are the neighbours of the three digit ranges ("/" and ":" around 0 to 9, "@" and "`"
  // before the letters, "g" and "G" after them), plus a byte that is negative where char is
  // signed.
  for (char c : std::string("gG/:@`\x80 ")) EXPECT_EQ(HexDigitValue(c), -1) << int(c);
}

TEST(ErrorText, GivesTheSystemsText) {
  EXPECT_EQ(SystemErrorText(ENOENT), "No such file or directory");
  EXPECT_FALSE(SystemErrorText(123456).empty());
}

TEST(TerminalSafe, ControlCharactersBecomeHexEscapes) {
  const struct {
    // A std::string, not a pointer, so that the case with a NUL inside keeps all its 3 bytes.
    std::string text;
    bool keep_tab;
    const char* shown;
  } cases[] = {
      {"plain text, ümlaut", true, "plain text, ümlaut"},
      {"\x1b]0;title\x07", true, "\\x1B]0;title\\x07"},
      {"\x1b[2J", true, "\\x1B[2J"},
      {std::string("a\0b", 3), true, "a\\x00b"},
      {"del\x7f", true, "del\\x7F"},
      {"a\tb", true, "a\tb"},
      {"a\tb", false, "a\\x09b"},
      {"\r\n\x1f\x20", true, "\\x0D\\x0A\\x1F "},
      {"\x80\xff", true, "\x80\xff"},  // bytes of UTF-8 characters stay
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TerminalSafe(c.text, c.keep_tab), c.shown) << c.shown;
  }
}

}  // namespace
}  // namespace larkspire::platform
