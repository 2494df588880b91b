#pragma once
// The page that lists a folder without an index document.

#include <string>
#include <string_view>

#include "handler/listing_entry.h"
#include "handler/sort_key_cache.h"
#include "platform/locale_info.h"

namespace larkspire::handler {

// The page text for an already read and sorted list, titled `path`; the
// "Parent Directory" line only when `below_root`.
std::string ListingPage(const std::vector<ListingEntry>& list, std::string_view path,
                        bool below_root, const platform::LocaleInfo& locale);

// Reads `folder` (a path ending in "/") and returns its page, titled with
// the request's `path`. `document_root` (no trailing "/") tells the root apart.
// `sort_keys`, when given, supplies the collation keys of names seen before.
std::string DirectoryListing(const std::string& folder, const std::string& path,
                             const std::string& document_root, SortKeyCache* sort_keys = nullptr);

// The time column: "dd-mmm-yyyy hh:mm:ss" with the locale's month names
// and time separator.
std::string FormatListingTime(const platform::LocalFileTime& time,
                              const platform::LocaleInfo& locale);

}  // namespace larkspire::handler
