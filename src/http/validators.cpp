/*
 * Builds a file's entity tag and date from its status, and tests conditional request headers
 * against them. Tags are cut off the front of a shrinking view and keep their quotes, so they
 * compare directly with the stored tag. Values that do not parse give false.
 */
#include "http/validators.h"

#include <cstdio>
#include <optional>

#include "http/dates.h"
#include "platform/text.h"

namespace larkspire::http {

namespace {

struct EntityTag {
  bool weak = false;
  std::string_view opaque;  // with its quotes
};

// Reads one entity tag at the start of `text` and removes it; none when the
// text does not begin with one.
std::optional<EntityTag> TakeEntityTag(std::string_view& text) {
  // On failure a "W/" may already be gone from the text, so callers give up rather than parse it
  // again.
  EntityTag tag;
  if (text.starts_with("W/")) {
    tag.weak = true;
    text.remove_prefix(2);
  }
  if (!text.starts_with('"')) return std::nullopt;
  auto closing = text.find('"', 1);
  if (closing == std::string_view::npos) return std::nullopt;
  tag.opaque = text.substr(0, closing + 1);
  text.remove_prefix(closing + 1);
  return tag;
}

}  // namespace

FileValidators ValidatorsOf(const struct stat& file_status) {
  using namespace std::chrono;
  const auto nanoseconds =
      static_cast<unsigned long long>(file_status.st_mtim.tv_sec) * 1000000000ull +
      static_cast<unsigned long long>(file_status.st_mtim.tv_nsec);
  char tag[64];
  // A time of 1 s and 5 ns with a size of 16 gives "3b9aca05-10", quotes included.
  std::snprintf(tag, sizeof tag, "\"%llx-%llx\"", nanoseconds,
                static_cast<unsigned long long>(file_status.st_size));
  return {tag, sys_seconds(seconds(file_status.st_mtim.tv_sec))};
}

bool NoneMatchHits(std::string_view if_none_match, std::string_view etag) {
  std::string_view text = platform::TrimBlanks(if_none_match);
  if (text == "*") return true;
  bool hit = false;
  bool any = false;
  while (true) {
    text = platform::TrimBlanks(text);
    while (text.starts_with(',')) text = platform::TrimBlanks(text.substr(1));
    if (text.empty()) break;
    auto tag = TakeEntityTag(text);
    // Drops an earlier hit too, which is why the loop reads on after a match instead of returning
    // at once.
    if (!tag) return false;  // not a list of entity tags
    any = true;
    // The weak mark is left out of the comparison here, unlike in IfRangeHolds.
    if (tag->opaque == etag) hit = true;
    text = platform::TrimBlanks(text);
    if (!text.empty() && !text.starts_with(',')) return false;
  }
  return any && hit;
}

bool NotModifiedSince(std::string_view if_modified_since, std::chrono::sys_seconds last_modified) {
  OptionalTime since = ParseInternetDate(platform::TrimBlanks(if_modified_since));
  return since && last_modified <= *since;
}

bool IfRangeHolds(std::string_view if_range, const FileValidators& validators) {
  std::string_view text = platform::TrimBlanks(if_range);
  // The slash matters: a date starting with "Wed" must still reach the date branch.
  if (text.starts_with('"') || text.starts_with("W/")) {
    auto tag = TakeEntityTag(text);
    // Text left after the tag fails the test, so a list never holds.
    return tag && !tag->weak && platform::TrimBlanks(text).empty() &&
           tag->opaque == validators.etag;
  }
  OptionalTime date = ParseInternetDate(text);
  return date && *date == validators.last_modified;
}

}  // namespace larkspire::http
