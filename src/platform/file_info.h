#pragma once
// What the request handler needs to know about directory entries.

#include <cstdint>
#include <string>

namespace larkspire::platform {

enum class EntryKind {
  Missing,  // nothing there (or nothing we may look at)
  File,     // a regular file, after following links
  Folder,   // a directory, after following links
  Other,    // a named pipe, socket or device
};

struct FileInfo {
  EntryKind kind = EntryKind::Missing;
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // last write, seconds since the epoch (UTC)

  bool is_file() const { return kind == EntryKind::File; }
  bool is_folder() const { return kind == EntryKind::Folder; }
};

// One stat(2) of `path`, following links.
FileInfo FileInfoOf(const std::string& path);
// One fstatat(2) of `name` inside the open folder `folder_fd`, following links.
FileInfo file_info_at(int folder_fd, const char* name);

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

LocalFileTime local_file_time(std::int64_t seconds_since_epoch);

}  // namespace larkspire::platform
