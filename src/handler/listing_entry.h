#pragma once
// One entry of a folder, as the listing page shows it; a listing holds a
// std::vector of them, built fresh for each page.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/file_info.h"

namespace larkspire::handler {

struct ListingEntry {
  std::string name;                  // a folder's name ends in "/"
  platform::LocalFileTime modified;  // last write, local time, two-second steps
  std::uint64_t size = 0;            // shown for files only

  // "/" cannot be part of a name, so only a folder's ends in one.
  bool IsFolder() const { return !name.empty() && name.back() == '/'; }
};

}  // namespace larkspire::handler
