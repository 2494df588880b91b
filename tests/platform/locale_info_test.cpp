/*
 * Checks the month names and number and time marks that LocaleInfo takes from a system locale. The
 * plain tests cover the built-in fallbacks, used for C, POSIX and unknown names. The fixture
 * builds real locales with localedef and points LOCPATH at them only while one is read.
 */
#include "platform/locale_info.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace larkspire::platform {
namespace {

// Month names are compared with Fallback() itself, the marks with literal texts. FallbackTexts
// therefore checks some month names literally, or a wrong fallback table could pass here.
void ExpectFallbacks(const LocaleInfo& info) {
  const LocaleInfo fallback = LocaleInfo::Fallback();
  EXPECT_EQ(info.short_month_names, fallback.short_month_names);
  EXPECT_EQ(info.thousands_separator, ",");
  EXPECT_EQ(info.decimal_mark, ".");
  EXPECT_EQ(info.time_separator, ":");
}

TEST(LocaleInfo, FallbackTexts) {
  LocaleInfo fallback = LocaleInfo::Fallback();
  EXPECT_EQ(fallback.short_month_names[0], "Jan");
  EXPECT_EQ(fallback.short_month_names[4], "May");
  EXPECT_EQ(fallback.short_month_names[11], "Dec");
  ExpectFallbacks(fallback);
}

TEST(LocaleInfo, CAndPosixAndMissingLocalesGiveTheFallbacks) {
  // The C locale has no thousands separator: "," stands in.
  ExpectFallbacks(LocaleInfo::FromLocale("C"));
  ExpectFallbacks(LocaleInfo::FromLocale("POSIX"));
  ExpectFallbacks(LocaleInfo::FromLocale("xx_NOWHERE.UTF-8"));
}

TEST(LocaleInfo, UserLocaleUnderC) {
  ::setenv("LC_ALL", "C", 1);
  // LC_ALL outranks LANG and the other LC_ variables, so the machine's own settings do not matter
  // here.
  ExpectFallbacks(LocaleInfo::User());
}

// Real locales, compiled into a private folder when the system has the
// locale sources (Debian's "locales" package); skipped otherwise.
class CompiledLocales : public ::testing::Test {
 protected:
  // Returns false when the source is absent or localedef fails, which lets the caller skip instead
  // of fail.
  bool Compile(const std::string& source) {
    if (!std::filesystem::exists("/usr/share/i18n/locales/" + source)) return false;
    std::string command = "localedef -i " + source + " -f UTF-8 '" + folder_.Str() + "/" +
                          source + ".UTF-8' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0 &&
           std::filesystem::exists(folder_.Path() / (source + ".UTF-8"));
  }
  LocaleInfo Read(const std::string& name) {
    ::setenv("LOCPATH", folder_.Str().c_str(), 1);
    // Must run while LOCPATH is set, since that is where the C library looks for the freshly built
    // locale.
    LocaleInfo info = LocaleInfo::FromLocale(name);
    ::unsetenv("LOCPATH");
    return info;
  }

 private:
  larkspire::testing::TempDir folder_;
};

TEST_F(CompiledLocales, GermanAndFinnishTexts) {
  if (!Compile("de_DE") || !Compile("fi_FI")) GTEST_SKIP() << "cannot build the locales";
  LocaleInfo german = Read("de_DE.UTF-8");
  // The UTF-8 bytes of "Mär"; the escape ends before "r" because that is no hexadecimal digit.
  EXPECT_EQ(german.short_month_names[2], "M\xC3\xA4r");
  EXPECT_EQ(german.short_month_names[9], "Okt");
  EXPECT_EQ(german.thousands_separator, ".");
  EXPECT_EQ(german.decimal_mark, ",");
  EXPECT_EQ(german.time_separator, ":");  // from "%T"

  LocaleInfo finnish = Read("fi_FI.UTF-8");
  EXPECT_EQ(finnish.thousands_separator, "\xE2\x80\xAF");  // narrow no-break space
  EXPECT_EQ(finnish.decimal_mark, ",");
  EXPECT_EQ(finnish.time_separator, ".");  // from "%H.%M.%S"
}

}  // namespace
}  // namespace larkspire::platform
