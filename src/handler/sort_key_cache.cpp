/*
 * Gathers the sort keys of a list into one buffer, copying those already held and computing the
 * others. Lookups take the lock shared and inserts take it exclusively, with the collation done
 * between the two so that other listings are not held up.
 */
#include "handler/sort_key_cache.h"

#include <numeric>

namespace larkspire::handler {

SortKeyCache::SortKeyCache(const platform::Collator& collator, std::size_t capacity)
    : collator_(collator), capacity_(capacity) {}

void SortKeyCache::AppendKeys(const std::vector<ListingEntry>& list, std::string& keys,
                              std::vector<Span>& spans) {
  spans.assign(list.size(), Span{});
  std::vector<std::size_t> missing;  // positions in `list` of names without a key yet
  if (capacity_ == 0) {
    missing.resize(list.size());
    std::iota(missing.begin(), missing.end(), std::size_t{0});
  } else {
    platform::ReaderMutexLock lock(mutex_);
    for (std::size_t i = 0; i < list.size(); ++i) {
      auto found = keys_.find(list[i].name);
      if (found == keys_.end()) {
        missing.push_back(i);
        continue;
      }
      // The start is read before the append, while keys.size() is still the offset where this key
      // will begin.
      spans[i] = {keys.size(), found->second.size()};
      keys += found->second;
    }
  }
  std::u16string scratch;
  for (std::size_t i : missing) {
    const std::size_t start = keys.size();
    collator_.AppendSortKey(list[i].name, keys, scratch);
    spans[i] = {start, keys.size() - start};
  }
  if (missing.empty() || capacity_ == 0) return;
  platform::WriterMutexLock lock(mutex_);
  // Full: start afresh rather than grow.
  if (keys_.size() + missing.size() > capacity_) keys_.clear();
  for (std::size_t i : missing) {
    // Reached when one list alone brings more new names than the capacity; the rest stay uncached
    // but their spans are already complete.
    if (keys_.size() == capacity_) break;
    // Does nothing if another thread stored the same name since the lookup.
    keys_.try_emplace(list[i].name, keys, spans[i].start, spans[i].length);
  }
}

}  // namespace larkspire::handler
