#include "platform/file_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace larkspire::platform {

namespace {

FileInfo from_stat(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) {
    info.kind = EntryKind::File;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = EntryKind::Folder;
  } else {
    info.kind = EntryKind::Other;
  }
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  return info;
}

// strerror_r comes in two flavours; these overloads take either.
[[maybe_unused]] std::string error_text_from(int result, const char* buffer) {
  return result == 0 ? std::string(buffer) : std::string("Unknown error");
}
[[maybe_unused]] std::string error_text_from(const char* result, const char*) {
  return std::string(result);
}

}  // namespace

FileInfo file_info(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return from_stat(st);
}

FileInfo file_info_at(int folder_fd, const char* name) {
  struct stat st {};
  if (::fstatat(folder_fd, name, &st, 0) != 0) return {};
  return from_stat(st);
}

std::uint64_t file_size_by_opening(const std::string& path) {
  // O_NONBLOCK: should the entry have turned into a pipe meanwhile, opening
  // it must not wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    int error = errno;
    throw std::runtime_error("Cannot open file \"" + path + "\". " + system_error_text(error));
  }
  struct stat st {};
  int result = ::fstat(fd, &st);
  int error = errno;
  ::close(fd);
  if (result != 0) {
    throw std::runtime_error("Cannot open file \"" + path + "\". " + system_error_text(error));
  }
  return static_cast<std::uint64_t>(st.st_size);
}

LocalFileTime local_file_time(std::int64_t seconds_since_epoch) {
  std::time_t moment = static_cast<std::time_t>(seconds_since_epoch);
  std::tm local {};
  if (::localtime_r(&moment, &local) == nullptr) {
    throw std::runtime_error("Invalid file time " + std::to_string(seconds_since_epoch));
  }
  LocalFileTime time;
  time.year = local.tm_year + 1900;
  time.month = local.tm_mon + 1;
  time.day = local.tm_mday;
  time.hour = local.tm_hour;
  time.minute = local.tm_min;
  // A leap second (60) counts as 58, like any other odd second.
  time.second = (local.tm_sec > 59 ? 59 : local.tm_sec) / 2 * 2;
  return time;
}

std::string system_error_text(int error_number) {
  char buffer[256] = {};
  return error_text_from(::strerror_r(error_number, buffer, sizeof buffer), buffer);
}

}  // namespace larkspire::platform
