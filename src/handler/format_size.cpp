#include "handler/format_size.h"

namespace larkspire::handler {

namespace {

// `number` with its digits grouped by three.
std::string Grouped(std::uint64_t number, const std::string& separator) {
  std::string digits = std::to_string(number);
  std::string result;
  result.reserve(digits.size() + digits.size() / 3 * separator.size());
  std::size_t lead = digits.size() % 3 == 0 ? 3 : digits.size() % 3;
  result.append(digits, 0, lead);
  for (std::size_t i = lead; i < digits.size(); i += 3) {
    result += separator;
    result.append(digits, i, 3);
  }
  return result;
}

// number / 2^shift, rounded to whole units, halves up.
std::uint64_t RoundedShift(std::uint64_t number, unsigned shift) {
  std::uint64_t half = std::uint64_t{1} << (shift - 1);
  std::uint64_t rest = number & ((std::uint64_t{1} << shift) - 1);
  return (number >> shift) + (rest >= half ? 1 : 0);
}

constexpr unsigned kKB = 10, kMB = 20, kGB = 30;

}  // namespace

std::string FormatSize(std::uint64_t size) {
  return FormatSize(size, platform::LocaleInfo::User());
}

std::string FormatSize(std::uint64_t size, const platform::LocaleInfo& locale) {
  const std::string& separator = locale.thousands_separator;
  if (size >> kKB == 0) return Grouped(size, separator) + "B";
  if (size >> kMB == 0) return Grouped(RoundedShift(size, kKB), separator) + "KB";
  if (size >> kGB == 0) return Grouped(RoundedShift(size, kMB), separator) + "MB";
  // Tenths of a GB: the whole part, then the remainder scaled by ten (which
  // stays far below 2^64) rounded to one digit.
  std::uint64_t whole = size >> kGB;
  std::uint64_t tenths = RoundedShift((size & ((std::uint64_t{1} << kGB) - 1)) * 10, kGB);
  whole += tenths / 10;
  tenths %= 10;
  return Grouped(whole, separator) + locale.decimal_mark + std::to_string(tenths) + "GB";
}

}  // namespace larkspire::handler
