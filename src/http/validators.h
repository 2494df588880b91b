#pragma once
// Validators of a file answer and the conditional request headers that test
// them (RFC 9110 §8.8, §13.1).

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <string_view>

namespace larkspire::http {

struct FileValidators {
  // Strong entity tag from the modification time (in nanoseconds, so that a
  // rewrite within the same second still changes it) and the size:
  // "\"<mtime hex>-<size hex>\"".
  std::string etag;
  std::chrono::sys_seconds last_modified;  // the modification time, whole seconds
};

FileValidators ValidatorsOf(const struct stat& file_status);

// If-None-Match: "*" or a list of entity tags, compared weakly (a "W/" tag
// matches its strong twin). A value that is not such a list matches nothing.
bool NoneMatchHits(std::string_view if_none_match, std::string_view etag);

// If-Modified-Since: true when the value is a valid date and the file has
// not been modified after it. Any other value is ignored (false).
bool NotModifiedSince(std::string_view if_modified_since, std::chrono::sys_seconds last_modified);

// If-Range: true when the value is the current entity tag (compared
// strongly: a weak tag never holds) or exactly the Last-Modified date.
bool IfRangeHolds(std::string_view if_range, const FileValidators& validators);

}  // namespace larkspire::http
