#include "platform/file_info.h"

#include <sys/stat.h>

#include <ctime>
#include <stdexcept>

namespace larkspire::platform {

FileInfo FileInfoOf(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) {
    info.kind = EntryKind::kFile;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = EntryKind::kFolder;
  } else {
    info.kind = EntryKind::kOther;
  }
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  return info;
}

FileInfo FileInfoOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return FileInfoOf(st);
}

FileInfo FileInfoAt(int folder_fd, const char* name) {
  struct stat st {};
  if (::fstatat(folder_fd, name, &st, 0) != 0) return {};
  return FileInfoOf(st);
}

LocalFileTime LocalFileTimeOf(std::int64_t seconds_since_epoch) {
  std::time_t moment = static_cast<std::time_t>(seconds_since_epoch);
  std::tm local{};
  // Null when the year does not fit in an int.
  if (::localtime_r(&moment, &local) == nullptr) {
    throw std::runtime_error("Invalid file time " + std::to_string(seconds_since_epoch));
  }
  LocalFileTime time;
  // struct tm counts years from 1900 and months from 0.
  time.year = local.tm_year + 1900;
  time.month = local.tm_mon + 1;
  time.day = local.tm_mday;
  time.hour = local.tm_hour;
  time.minute = local.tm_min;
  // A leap second (60) counts as 58, like any other odd second.
  time.second = (local.tm_sec > 59 ? 59 : local.tm_sec) / 2 * 2;
  return time;
}

}  // namespace larkspire::platform
