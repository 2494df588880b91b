#pragma once
// A file opened for reading, with what fstat(2) said about it once open.

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/file_info.h"
#include "platform/unique_fd.h"

namespace larkspire::platform {

class OpenedFile {
 public:
  // Opens `path` for reading. Throws FileError (platform/file_error.h)
  // "Cannot open file "<path>". <system text>" when it cannot be opened;
  // a folder cannot be read as a file and fails the same way.
  explicit OpenedFile(const std::string& path);
  // A file open already, and what fstat(2) said of it.
  OpenedFile(UniqueFd fd, const struct stat& status);
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;

  int Descriptor() const { return fd_.Get(); }
  const struct stat& Status() const { return status_; }
  std::uint64_t Size() const { return static_cast<std::uint64_t>(status_.st_size); }

 private:
  UniqueFd fd_;
  struct stat status_ {};
};

// Opens `path` when it names a regular file this process can read (the
// open is the look at it), and sets `info` to what FileInfoOf(path) says,
// either way; none when it is no such file. A second look is taken only
// when the open failed otherwise than for a missing entry.
std::unique_ptr<OpenedFile> OpenIfFile(const std::string& path, FileInfo& info);

// Whether this process may open `path` for reading, asked without opening
// it (one system call): throws the FileError OpenedFile would throw.
void CheckReadable(const std::string& path);

}  // namespace larkspire::platform
