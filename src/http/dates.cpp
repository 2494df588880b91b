/*
 * Reads Internet dates into seconds since the epoch and writes such moments as RFC 1123 text.
 * Parsing cuts the text into tokens, skips a leading weekday, then tries the day-first order and,
 * if that fails, the month-first one; both yield the same parts, which are checked against the
 * calendar and shifted to GMT. The formatter shares the name tables with the parser, and a
 * per-thread cache in front of it serves the current time.
 */
#include "http/dates.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/text.h"

namespace larkspire::http {

namespace {

using namespace std::chrono;

constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Sunday comes first because the formatter indexes this table with c_encoding(), which is 0 for
// Sunday.
constexpr std::array<const char*, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// The date's words, split at blanks and commas; a word with dashes inside
// (RFC 850's "06-Nov-94") is split at them, while a leading sign stays with
// its zone offset.
std::vector<std::string_view> TokensOf(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ' || text[i] == '\t' || text[i] == ',') {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != ',') ++i;
    std::string_view word = text.substr(start, i - start);
    if (word[0] == '+' || word[0] == '-') {
      tokens.push_back(word);
      continue;
    }
    while (true) {
      auto dash = word.find('-');
      // Two dashes in a row, or one at the end, give an empty token, which does not pass as a day,
      // month, year or time.
      tokens.push_back(word.substr(0, dash));
      if (dash == std::string_view::npos) break;
      word.remove_prefix(dash + 1);
    }
  }
  return tokens;
}

bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Expects digits only and does not check for overflow; callers first test AllDigits and a length
// of at most four.
int NumberOf(std::string_view text) {
  int value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  return value;
}

// Compares three letters only, so "November" counts as "Nov"; 0 means no month, which lets callers
// use the result as a test.
int MonthOf(std::string_view token) {
  if (token.size() < 3) return 0;
  for (std::size_t m = 0; m < kMonths.size(); ++m) {
    if (platform::EqualsIgnoringCase(token.substr(0, 3), kMonths[m]))
      return static_cast<int>(m) + 1;
  }
  return 0;
}

bool IsWeekday(std::string_view token) {
  if (token.size() < 3) return false;
  for (const char* day : kWeekdays) {
    if (platform::EqualsIgnoringCase(token.substr(0, 3), day)) return true;
  }
  return false;
}

struct TimeOfDay {
  int hour = 0, minute = 0, second = 0;
};

std::optional<TimeOfDay> TimeOf(std::string_view token) {
  TimeOfDay time;
  int* parts[] = {&time.hour, &time.minute, &time.second};
  std::size_t count = 0;
  while (count < 3) {
    auto colon = token.find(':');
    std::string_view part = token.substr(0, colon);
    if (!AllDigits(part) || part.size() > 2) return std::nullopt;
    *parts[count++] = NumberOf(part);
    if (colon == std::string_view::npos) break;
    token.remove_prefix(colon + 1);
  }
  // Seconds may be left out, so "08:49" reads as 08:49:00. A leap second's 60 is let through and,
  // being added as a plain count, lands on the start of the next minute.
  if (count < 2 || time.hour > 23 || time.minute > 59 || time.second > 60) return std::nullopt;
  return time;
}

// Offset from GMT in seconds: "+hhmm"/"-hhmm"; names count as GMT.
std::optional<int> ZoneOf(std::string_view token) {
  if (token.empty()) return 0;
  if (token[0] == '+' || token[0] == '-') {
    std::string_view digits = token.substr(1);
    if (digits.size() != 4 || !AllDigits(digits)) return std::nullopt;
    // "+0130" gives 1 * 3600 + 30 * 60 = 5400.
    int seconds = NumberOf(digits.substr(0, 2)) * 3600 + NumberOf(digits.substr(2)) * 60;
    return token[0] == '-' ? -seconds : seconds;
  }
  for (char c : token) {
    if (!std::isalpha(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return 0;
}

int FullYear(std::string_view token) {
  int year = NumberOf(token);
  // The token's length decides, not its value: "94" is 1994 and "49" is 2049, but "0094" stays the
  // year 94.
  if (token.size() <= 2) year += year < 50 ? 2000 : 1900;
  return year;
}

struct DateParts {
  int day = 0, month = 0, year = 0;
  TimeOfDay time;
  int offset = 0;
};

// "06 Nov 1994 08:49:37 GMT" (RFC 822/1123, also RFC 850 with dashes).
std::optional<DateParts> DayFirst(const std::vector<std::string_view>& t, std::size_t i) {
  // Four tokens are needed from i on and a zone may follow; this test comes first because the
  // lines below index without checking.
  if (t.size() < i + 4 || t.size() > i + 5) return std::nullopt;
  if (!AllDigits(t[i]) || t[i].size() > 2 || !MonthOf(t[i + 1]) || !AllDigits(t[i + 2]) ||
      t[i + 2].size() > 4)
    return std::nullopt;
  auto time = TimeOf(t[i + 3]);
  auto zone = ZoneOf(t.size() > i + 4 ? t[i + 4] : std::string_view());
  if (!time || !zone) return std::nullopt;
  return DateParts{NumberOf(t[i]), MonthOf(t[i + 1]), FullYear(t[i + 2]), *time, *zone};
}

// "Nov  6 08:49:37 1994" (asctime), optionally followed by a zone.
std::optional<DateParts> MonthFirst(const std::vector<std::string_view>& t, std::size_t i) {
  if (t.size() < i + 4 || t.size() > i + 5) return std::nullopt;
  if (!MonthOf(t[i]) || !AllDigits(t[i + 1]) || t[i + 1].size() > 2 || !AllDigits(t[i + 3]) ||
      t[i + 3].size() > 4)
    return std::nullopt;
  auto time = TimeOf(t[i + 2]);
  auto zone = ZoneOf(t.size() > i + 4 ? t[i + 4] : std::string_view());
  if (!time || !zone) return std::nullopt;
  return DateParts{NumberOf(t[i + 1]), MonthOf(t[i]), FullYear(t[i + 3]), *time, *zone};
}

}  // namespace

OptionalTime ParseInternetDate(std::string_view text) {
  auto tokens = TokensOf(platform::TrimBlanks(text));
  // The weekday is dropped without being compared with the date.
  std::size_t start = (!tokens.empty() && IsWeekday(tokens[0])) ? 1 : 0;
  auto parts = DayFirst(tokens, start);
  if (!parts) parts = MonthFirst(tokens, start);
  if (!parts) return std::nullopt;
  year_month_day date{year{parts->year}, month{static_cast<unsigned>(parts->month)},
                      day{static_cast<unsigned>(parts->day)}};
  // The token tests only limit the day to two digits; this refuses day 0 or 31 February.
  if (!date.ok()) return std::nullopt;
  // The offset is how far local time is ahead of GMT, so it is subtracted: 12:00 +0100 becomes
  // 11:00 GMT.
  auto moment = sys_days(date) + hours(parts->time.hour) + minutes(parts->time.minute) +
                seconds(parts->time.second) - seconds(parts->offset);
  return time_point_cast<seconds>(moment);
}

std::string FormatRfc1123Date(sys_seconds moment) {
  // Rounding down rather than towards zero keeps the time of day non-negative before 1970: one
  // second before the epoch is 23:59:59 on 31 December 1969.
  auto days = floor<std::chrono::days>(moment);
  year_month_day date(days);
  hh_mm_ss time(moment - days);
  weekday wd(days);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                kWeekdays[wd.c_encoding()], static_cast<unsigned>(date.day()),
                kMonths[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return buffer;
}

std::string_view CurrentHttpDate() {
  // "Sun, 06 Nov 1994 08:49:37 GMT": always this long, for any year of four digits.
  constexpr std::size_t kLength = 29;
  struct Cache {
    // No present-day clock reading equals -1, so a thread's first call builds the text.
    time_t second = -1;
    char text[kLength + 1] = {};
  };
  thread_local Cache cache;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  if (now.tv_sec != cache.second) {
    const std::string text = FormatRfc1123Date(sys_seconds(seconds(now.tv_sec)));
    const std::size_t length = std::min(text.size(), kLength);
    std::memcpy(cache.text, text.data(), length);
    cache.text[length] = '\0';
    // Stored last: if building the text throws, the old second stays and the next call tries
    // again.
    cache.second = now.tv_sec;
  }
  return cache.text;
}

}  // namespace larkspire::http
