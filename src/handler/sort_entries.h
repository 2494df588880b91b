#pragma once

#include "handler/listing_entry.h"
#include "handler/sort_key_cache.h"
#include "platform/collator.h"

namespace larkspire::handler {

// Orders `list` by name with the user's collation; a stable sort, so names
// the collation holds equal keep their order.
void SortEntries(std::vector<ListingEntry>& list);
// The same with a given collation.
void SortEntries(std::vector<ListingEntry>& list, const platform::Collator& collator);
// The same with the collation of `keys`, taking the keys it already holds.
void SortEntries(std::vector<ListingEntry>& list, SortKeyCache& keys);

}  // namespace larkspire::handler
