#pragma once
// What the request handler needs to know about directory entries.

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace larkspire::platform {

enum class EntryKind {
  kMissing,  // nothing there (or nothing we may look at)
  kFile,     // a regular file, after following links
  kFolder,   // a directory, after following links
  kOther,    // a named pipe, socket or device
};

struct FileInfo {
  EntryKind kind = EntryKind::kMissing;
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // last write, seconds since the epoch (UTC)

  bool IsFile() const { return kind == EntryKind::kFile; }
  bool IsFolder() const { return kind == EntryKind::kFolder; }
};

// One stat(2) of `path`, following links.
FileInfo FileInfoOf(const std::string& path);
// What a stat(2) gave.
FileInfo FileInfoOf(const struct stat& status);
// One fstatat(2) of `name` inside the open folder `folder_fd`, following links.
FileInfo FileInfoAt(int folder_fd, const char* name);

// A moment in local time as the listing shows it: the seconds counted in
// two-second steps (always even, rounded down).
struct LocalFileTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;  // even
};

LocalFileTime LocalFileTimeOf(std::int64_t seconds_since_epoch);

}  // namespace larkspire::platform
