/*
 * Runs FormatSize through a table of sizes paired with the texts expected under the fallback
 * locale, then repeats a few sizes with other separators. The table sits mostly at the edges where
 * the unit or the rounding changes, so a shifted limit shows up as a failing case.
 */
#include "handler/format_size.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace larkspire::handler {
namespace {

struct SizeCase {
  std::uint64_t size;
  const char* expected;
};

class FormatSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(FormatSizes, WithCommaAndPoint) {
  EXPECT_EQ(FormatSize(GetParam().size, platform::LocaleInfo::Fallback()), GetParam().expected)
      << GetParam().size;
}

constexpr std::uint64_t kGB = 1024ull * 1024 * 1024;

// The unit is chosen from the exact size, before rounding: 1048575 is still under 1 MB, so it
// rounds to "1,024KB" and not to "1MB". Halves round up, so 2560 bytes (2.5 KB) give "3KB". Only
// GB keeps a decimal: 5000000000 / 1073741824 is 4.657, hence "4.7GB".
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatSizes,
    ::testing::Values(SizeCase{0, "0B"}, SizeCase{1, "1B"}, SizeCase{999, "999B"},
                      SizeCase{1000, "1,000B"}, SizeCase{1023, "1,023B"}, SizeCase{1024, "1KB"},
                      SizeCase{1535, "1KB"}, SizeCase{1536, "2KB"}, SizeCase{2560, "3KB"},
                      SizeCase{1048575, "1,024KB"}, SizeCase{1048576, "1MB"},
                      SizeCase{1572864, "2MB"}, SizeCase{1073741823, "1,024MB"},
                      SizeCase{kGB, "1.0GB"}, SizeCase{1610612736, "1.5GB"},
                      SizeCase{5 * kGB, "5.0GB"}, SizeCase{5000000000ull, "4.7GB"},
                      // Just above and just below 1.05 GB.
                      SizeCase{kGB + kGB / 20 + 1, "1.1GB"}, SizeCase{kGB + kGB / 20 - 1, "1.0GB"},
                      SizeCase{10 * kGB - 1, "10.0GB"}, SizeCase{1234567 * kGB, "1,234,567.0GB"},
                      SizeCase{std::numeric_limits<std::uint64_t>::max(), "17,179,869,184.0GB"}));

TEST(FormatSizeLocale, UsesTheLocaleSeparators) {
  platform::LocaleInfo german = platform::LocaleInfo::Fallback();
  german.thousands_separator = ".";
  german.decimal_mark = ",";
  EXPECT_EQ(FormatSize(1023, german), "1.023B");
  EXPECT_EQ(FormatSize(1610612736, german), "1,5GB");
  EXPECT_EQ(FormatSize(1234567 * kGB, german), "1.234.567,0GB");
}

}  // namespace
}  // namespace larkspire::handler
