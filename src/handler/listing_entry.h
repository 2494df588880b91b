#pragma once
// The entries of one folder, as the listing page shows them.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/file_info.h"

namespace larkspire::handler {

struct ListingEntry {
  std::string name;                   // a folder's name ends in "/"
  platform::LocalFileTime modified;   // last write, local time, two-second steps
  std::uint64_t size = 0;             // shown for files only

  // "/" cannot be part of a name, so only a folder's ends in one.
  bool IsFolder() const { return !name.empty() && name.back() == '/'; }
};

// Built fresh for each listing.
using ListingEntries = std::vector<ListingEntry>;

}  // namespace larkspire::handler
