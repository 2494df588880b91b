#pragma once
// Collation keys of listed names, kept from one listing to the next.

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "handler/listing_entry.h"
#include "platform/collator.h"
#include "platform/mutex.h"

namespace larkspire::handler {

// Most names whose keys are kept at once (a few megabytes at most).
inline constexpr std::size_t kSortKeyCapacity = 32 * 1024;

// A folder is usually listed again with the same names, and a name's key
// depends only on the name and the collation, so computing the keys (most
// of the sorting's work) is done once per name. Safe to use from several
// threads; the keys are computed outside the lock.
class SortKeyCache {
 public:
  // With `capacity` 0 nothing is kept: every key is computed each time.
  explicit SortKeyCache(const platform::Collator& collator,
                        std::size_t capacity = kSortKeyCapacity);

  const platform::Collator& Collator() const { return collator_; }

  // Where one name's key lies in a buffer of keys.
  struct Span {
    std::size_t start = 0;
    std::size_t length = 0;
  };

  // Appends the key of every name of `list` to `keys` (not necessarily in
  // list order); spans[i] tells where the key of list[i] lies.
  void AppendKeys(const std::vector<ListingEntry>& list, std::string& keys,
                  std::vector<Span>& spans) EXCLUDES(mutex_);

 private:
  const platform::Collator& collator_;
  std::size_t capacity_;
  platform::SharedMutex mutex_;  // guards keys_
  // The key of each name kept.
  std::unordered_map<std::string, std::string> keys_ GUARDED_BY(mutex_);
};

}  // namespace larkspire::handler
