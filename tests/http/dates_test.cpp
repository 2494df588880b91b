#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "http/dates.h"

namespace larkspire::http {
namespace {

using std::chrono::sys_seconds;

// Sun, 06 Nov 1994 08:49:37 GMT.
constexpr std::int64_t kExample = 784111777;

struct DateCase {
  const char* text;
  std::optional<std::int64_t> seconds;  // none: not a date
};

void PrintTo(const DateCase& c, std::ostream* out) { *out << c.text; }


class InternetDates : public ::testing::TestWithParam<DateCase> {};

TEST_P(InternetDates, ReadAsTheMomentTheyName) {
  const auto& c = GetParam();
  OptionalTime parsed = ParseInternetDate(c.text);
  if (!c.seconds) {
    EXPECT_FALSE(parsed.has_value()) << c.text;
    return;
  }
  ASSERT_TRUE(parsed.has_value()) << c.text;
  EXPECT_EQ(parsed->time_since_epoch().count(), *c.seconds) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Forms, InternetDates,
    ::testing::Values(
        DateCase{"Sun, 06 Nov 1994 08:49:37 GMT", kExample},       // RFC 1123
        DateCase{"Sunday, 06-Nov-94 08:49:37 GMT", kExample},      // RFC 850
        DateCase{"Sun Nov  6 08:49:37 1994", kExample},            // asctime
        DateCase{"Sun, 06 Nov 94 08:49:37 GMT", kExample},         // RFC 822, two-digit year
        DateCase{"06 Nov 1994 08:49:37 GMT", kExample},            // without weekday
        DateCase{"Sun, 06 Nov 1994 09:49:37 +0100", kExample},     // offsets are applied
        DateCase{"Sun, 06 Nov 1994 03:49:37 -0500", kExample},
        DateCase{"Sun, 06 Nov 1994 08:49:37 EST", kExample},       // names count as GMT
        DateCase{"Sun, 06 Nov 1994 08:49:37", kExample},           // no zone: GMT
        DateCase{"sun, 06 nov 1994 08:49:37 gmt", kExample},       // any case
        DateCase{"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        DateCase{"Tue, 29 Feb 2000 12:00:00 GMT", 951825600},      // leap day
        DateCase{"Wed, 21 Oct 2015 07:28:00 GMT", 1445412480},
        DateCase{"Fri, 31 Dec 2049 23:59:59 GMT", 2524607999},
        DateCase{"", std::nullopt},
        DateCase{"yesterday", std::nullopt},
        DateCase{"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},   // no such day
        DateCase{"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},   // no such month
        DateCase{"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},   // no such hour
        DateCase{"Sun, 06 Nov 1994 08:49:37 +01", std::nullopt},   // broken offset
        DateCase{"Sun, 06 Nov 1994 GMT", std::nullopt}));          // no time

TEST(Rfc1123Writer, WritesWeekdayDayMonthYearTimeAndGmt) {
  EXPECT_EQ(FormatRfc1123Date(sys_seconds(std::chrono::seconds(kExample))),
            "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatRfc1123Date(sys_seconds(std::chrono::seconds(0))),
            "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(FormatRfc1123Date(sys_seconds(std::chrono::seconds(951825600))),
            "Tue, 29 Feb 2000 12:00:00 GMT");
}

TEST(Rfc1123Writer, ReadsBackWhatItWrote) {
  for (std::int64_t seconds : {std::int64_t{0}, kExample, std::int64_t{4102444799}}) {
    auto moment = sys_seconds(std::chrono::seconds(seconds));
    EXPECT_EQ(ParseInternetDate(FormatRfc1123Date(moment)), moment);
  }
}

// The kept text is the current second's, in the writer's form, and follows
// the clock into the next second.
TEST(CurrentHttpDate, IsNowAndFollowsTheClock) {
  using std::chrono::system_clock;
  const auto now = [] {
    return std::chrono::time_point_cast<std::chrono::seconds>(system_clock::now());
  };
  const sys_seconds before = now();
  const std::string first(CurrentHttpDate());
  const sys_seconds after = now();
  // The coarse clock may lag the precise one by a tick.
  EXPECT_TRUE(first == FormatRfc1123Date(before) || first == FormatRfc1123Date(after) ||
              first == FormatRfc1123Date(before - std::chrono::seconds(1)))
      << first;
  std::this_thread::sleep_until(system_clock::time_point(after + std::chrono::milliseconds(1100)));
  const std::string second(CurrentHttpDate());
  ASSERT_TRUE(ParseInternetDate(second).has_value()) << second;
  EXPECT_GT(*ParseInternetDate(second), *ParseInternetDate(first));
}

}  // namespace
}  // namespace larkspire::http
