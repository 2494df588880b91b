#include "handler/sortlista.h"

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

namespace larkspire::handler {

void sortlista(tlista& list) { sortlista(list, platform::Collator::User()); }

void sortlista(tlista& list, const platform::Collator& collator) {
  if (list.size() < 2) return;
  // Keys once per name, then an O(n log n) sort of positions by key.
  std::vector<std::string> keys;
  keys.reserve(list.size());
  for (const auto& item : list) keys.push_back(collator.SortKey(item.name));
  std::vector<std::size_t> order(list.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  tlista sorted;
  sorted.reserve(list.size());
  for (std::size_t index : order) sorted.push_back(std::move(list[index]));
  list = std::move(sorted);
}

}  // namespace larkspire::handler
