#include "handler/sortlista.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace larkspire::handler {

namespace {

// One name's place in the sort: the first bytes of its key, packed so that
// integer order is byte order (most comparisons end there), where its whole
// key lies in the shared buffer, and its position in the scan.
struct SortEntry {
  std::uint64_t head = 0;
  std::uint32_t key_start = 0;
  std::uint32_t key_length = 0;
  std::uint32_t index = 0;
};

std::uint64_t packed_head(std::string_view key) {
  std::uint64_t head = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    head <<= 8;
    if (i < key.size()) head |= static_cast<unsigned char>(key[i]);
  }
  return head;
}

}  // namespace

void sortlista(tlista& list) { sortlista(list, platform::Collator::User()); }

void sortlista(tlista& list, const platform::Collator& collator) {
  if (list.size() < 2) return;
  // Every key once, side by side in one buffer.
  std::string keys;
  keys.reserve(list.size() * 48);
  std::u16string scratch;
  std::vector<SortEntry> entries(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto start = keys.size();
    collator.AppendSortKey(list[i].name, keys, scratch);
    entries[i].key_start = static_cast<std::uint32_t>(start);
    entries[i].key_length = static_cast<std::uint32_t>(keys.size() - start);
    entries[i].index = static_cast<std::uint32_t>(i);
  }
  for (auto& entry : entries) {
    entry.head = packed_head(std::string_view(keys).substr(entry.key_start, entry.key_length));
  }
  // Keys compare as bytes; equal keys keep the order of the scan, which
  // makes this sort stable.
  auto key_of = [&](const SortEntry& entry) {
    return std::string_view(keys.data() + entry.key_start, entry.key_length);
  };
  std::sort(entries.begin(), entries.end(), [&](const SortEntry& a, const SortEntry& b) {
    if (a.head != b.head) return a.head < b.head;
    int order = key_of(a).compare(key_of(b));
    return order != 0 ? order < 0 : a.index < b.index;
  });
  tlista sorted;
  sorted.reserve(list.size());
  for (const auto& entry : entries) sorted.push_back(std::move(list[entry.index]));
  list = std::move(sorted);
}

}  // namespace larkspire::handler
