#include "handler/sort_entries.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace larkspire::handler {

namespace {

// One name's place in the sort: the first bytes of its key, packed so that
// integer order is byte order (most comparisons end there), its whole key,
// and its position in the scan.
struct SortEntry {
  std::uint64_t head = 0;
  std::string_view key;
  std::size_t index = 0;
};

std::uint64_t PackedHead(std::string_view key) {
  std::uint64_t head = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    head <<= 8;
    if (i < key.size()) head |= static_cast<unsigned char>(key[i]);
  }
  return head;
}

// Orders `list` by the keys in `keys`, spans[i] being that of list[i].
void SortByKeys(std::vector<ListingEntry>& list, const std::string& keys,
                const std::vector<SortKeyCache::Span>& spans) {
  std::vector<SortEntry> entries(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    entries[i].key = std::string_view(keys).substr(spans[i].start, spans[i].length);
    entries[i].head = PackedHead(entries[i].key);
    entries[i].index = i;
  }
  // Keys compare as bytes; equal keys keep the order of the scan, which
  // makes this sort stable.
  std::sort(entries.begin(), entries.end(), [](const SortEntry& a, const SortEntry& b) {
    if (a.head != b.head) return a.head < b.head;
    int order = a.key.compare(b.key);
    return order != 0 ? order < 0 : a.index < b.index;
  });
  std::vector<ListingEntry> sorted;
  sorted.reserve(list.size());
  for (const auto& entry : entries) sorted.push_back(std::move(list[entry.index]));
  list = std::move(sorted);
}

}  // namespace

void SortEntries(std::vector<ListingEntry>& list) { SortEntries(list, platform::Collator::User()); }

void SortEntries(std::vector<ListingEntry>& list, const platform::Collator& collator) {
  SortKeyCache none_kept(collator, 0);
  SortEntries(list, none_kept);
}

void SortEntries(std::vector<ListingEntry>& list, SortKeyCache& cache) {
  if (list.size() < 2) return;
  // Every key once, side by side in one buffer.
  std::string keys;
  keys.reserve(list.size() * 48);
  std::vector<SortKeyCache::Span> spans;
  cache.AppendKeys(list, keys, spans);
  SortByKeys(list, keys, spans);
}

}  // namespace larkspire::handler
