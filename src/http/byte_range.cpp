#include "http/byte_range.h"

#include <limits>
#include <optional>
#include <vector>

#include "platform/text.h"

namespace larkspire::http {

namespace {

constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

// One range-spec as written: "first-last", "first-" or "-suffix".
struct RangeSpec {
  std::optional<std::uint64_t> first;
  std::optional<std::uint64_t> last;  // with first: the last byte; alone: the suffix length
};

// Digits only. A value too large for 64 bits stays at the largest one: as a
// first byte it lies past any end, as a last byte or a suffix it reaches
// the end, which is what the number means.
std::optional<std::uint64_t> ParsePosition(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    value = value > (kUnbounded - digit) / 10 ? kUnbounded : value * 10 + digit;
  }
  return value;
}

std::optional<RangeSpec> ParseSpec(std::string_view text) {
  auto dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view before = text.substr(0, dash);
  std::string_view after = text.substr(dash + 1);
  RangeSpec spec;
  if (!after.empty()) {
    spec.last = ParsePosition(after);
    if (!spec.last) return std::nullopt;
  }
  if (before.empty()) {
    if (!spec.last) return std::nullopt;  // "-" alone
    return spec;
  }
  spec.first = ParsePosition(before);
  if (!spec.first || (spec.last && *spec.last < *spec.first)) return std::nullopt;
  return spec;
}

// The range set after "bytes="; empty when any element is not a range-spec.
// Empty list elements (", ,") are allowed, as in every HTTP list.
std::vector<RangeSpec> ParseRangeSet(std::string_view text) {
  std::vector<RangeSpec> specs;
  while (true) {
    auto comma = text.find(',');
    std::string_view element = platform::TrimBlanks(text.substr(0, comma));
    if (!element.empty()) {
      auto spec = ParseSpec(element);
      if (!spec) return {};
      specs.push_back(*spec);
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return specs;
}

}  // namespace

std::string RangeChoice::ContentRange(std::uint64_t size) const {
  if (kind != Kind::kPart) return "bytes */" + std::to_string(size);
  return "bytes " + std::to_string(first) + "-" + std::to_string(first + length - 1) + "/" +
         std::to_string(size);
}

RangeChoice ChooseRange(std::string_view range_header, std::uint64_t size) {
  RangeChoice choice;
  std::string_view text = platform::TrimBlanks(range_header);
  auto equals = text.find('=');
  if (equals == std::string_view::npos ||
      !platform::EqualsIgnoringCase(text.substr(0, equals), "bytes")) {
    return choice;
  }
  auto specs = ParseRangeSet(text.substr(equals + 1));
  if (specs.size() != 1) return choice;
  const RangeSpec& spec = specs.front();
  if (!spec.first) {
    // The last n bytes; a zero suffix selects nothing.
    if (size == 0 && *spec.last > 0) return choice;
    if (*spec.last == 0) {
      choice.kind = RangeChoice::Kind::kUnsatisfiable;
      return choice;
    }
    choice.kind = RangeChoice::Kind::kPart;
    choice.length = std::min(*spec.last, size);
    choice.first = size - choice.length;
    return choice;
  }
  if (*spec.first >= size) {
    choice.kind = RangeChoice::Kind::kUnsatisfiable;
    return choice;
  }
  std::uint64_t last = spec.last ? std::min(*spec.last, size - 1) : size - 1;
  choice.kind = RangeChoice::Kind::kPart;
  choice.first = *spec.first;
  choice.length = last - *spec.first + 1;
  return choice;
}

}  // namespace larkspire::http
