/*
 * Collects month names, separators and the decimal mark from the C library's locale data.
 * FromLocale starts from the fallbacks and overwrites a text only when the locale gives a
 * non-empty one. The time and number categories are opened separately, so one that fails to load
 * leaves the other's texts in use. The process's global locale is not changed.
 */
#include "platform/locale_info.h"

#include <langinfo.h>
#include <locale.h>

#include <string_view>

namespace larkspire::platform {

namespace {

// A locale object of one category, released when it goes.
class CategoryLocale {
 public:
  CategoryLocale(int category_mask, const std::string& name)
      : locale_(::newlocale(category_mask, name.c_str(), static_cast<locale_t>(0))) {}
  ~CategoryLocale() {
    if (locale_ != static_cast<locale_t>(0)) ::freelocale(locale_);
  }
  // A copy would free the same locale_t twice.
  CategoryLocale(const CategoryLocale&) = delete;
  CategoryLocale& operator=(const CategoryLocale&) = delete;

  bool Valid() const { return locale_ != static_cast<locale_t>(0); }
  std::string Item(nl_item what) const {
    // Call only when Valid(). The text is copied because the C library's storage may not outlast
    // the locale object.
    const char* text = ::nl_langinfo_l(what, locale_);
    return text == nullptr ? std::string() : std::string(text);
  }

 private:
  locale_t locale_;
};

// The text between the hour and the minutes of a time format such as
// "%H:%M:%S"; "%T" and "%R" stand for ":". Empty when none is found.
std::string TimeSeparatorOf(std::string_view format) {
  // These stand for a whole time and hold no separator to cut out, so they are checked first.
  if (format.find("%T") != std::string_view::npos || format.find("%R") != std::string_view::npos) {
    return ":";
  }
  for (std::size_t i = 0; i + 1 < format.size(); ++i) {
    if (format[i] != '%') continue;
    std::size_t conversion = i + 1;
    // E and O are modifiers between the percent sign and the letter, as in "%OH".
    if (format[conversion] == 'E' || format[conversion] == 'O') ++conversion;
    if (conversion >= format.size()) break;
    char c = format[conversion];
    if (c != 'H' && c != 'I' && c != 'k' && c != 'l') continue;
    std::size_t start = conversion + 1;
    // "%H.%M" gives "."; "%H%M" gives an empty text, which leaves the fallback in place.
    std::size_t stop = format.find('%', start);
    if (stop == std::string_view::npos) return {};
    return std::string(format.substr(start, stop - start));
  }
  return {};
}

void TakeIfSet(std::string& target, std::string value) {
  if (!value.empty()) target = std::move(value);
}

}  // namespace

LocaleInfo LocaleInfo::Fallback() {
  // Filled by position, in the order of the struct's fields: thousands separator, decimal mark,
  // time separator after the months.
  return LocaleInfo{
      {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"},
      ",",
      ".",
      ":"};
}

LocaleInfo LocaleInfo::FromLocale(const std::string& name) {
  LocaleInfo info = Fallback();
  CategoryLocale time(LC_TIME_MASK, name);
  if (time.Valid()) {
    static constexpr nl_item kMonths[12] = {ABMON_1, ABMON_2,  ABMON_3,  ABMON_4,
                                            ABMON_5, ABMON_6,  ABMON_7,  ABMON_8,
                                            ABMON_9, ABMON_10, ABMON_11, ABMON_12};
    for (std::size_t month = 0; month < 12; ++month) {
      TakeIfSet(info.short_month_names[month], time.Item(kMonths[month]));
    }
    TakeIfSet(info.time_separator, TimeSeparatorOf(time.Item(T_FMT)));
  }
  CategoryLocale numeric(LC_NUMERIC_MASK, name);
  if (numeric.Valid()) {
    // The "C" locale has no thousands separator, for example, so "," stays.
    TakeIfSet(info.thousands_separator, numeric.Item(THOUSEP));
    TakeIfSet(info.decimal_mark, numeric.Item(RADIXCHAR));
  }
  return info;
}

const LocaleInfo& LocaleInfo::User() {
  // Later changes to the environment are not seen.
  static const LocaleInfo kUser = FromLocale("");
  return kUser;
}

}  // namespace larkspire::platform
