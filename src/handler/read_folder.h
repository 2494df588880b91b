#pragma once

#include <string>

#include "handler/listing_entry.h"
#include "handler/sort_key_cache.h"

namespace larkspire::handler {

// Clears `list` and fills it with every entry of `folder` (a path ending in
// "/"), hidden ones included, "." and ".." left out; folders get a trailing
// "/". Entries that vanish while being read are skipped. A folder that
// is gone gives an empty list; one this user may not read, or a failure
// while reading, throws platform::FileError "Cannot read folder "<folder>".
// <system text>". Sorts the list with SortEntries, with the keys
// `sort_keys` holds when there is one.
void ReadFolder(const std::string& folder, std::vector<ListingEntry>& list,
                SortKeyCache* sort_keys = nullptr);

}  // namespace larkspire::handler
