#include "platform/opened_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/error_text.h"
#include "platform/file_error.h"

namespace larkspire::platform {
namespace {

[[noreturn]] void ThrowCannotOpen(const std::string& path, int error) {
  throw FileError("Cannot open file \"" + path + "\". " + SystemErrorText(error), error);
}

}  // namespace

OpenedFile::OpenedFile(const std::string& path)
    // O_NONBLOCK: should the entry have turned into a pipe meanwhile,
    // opening it must not wait for a writer.
    : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)) {
  int error = errno;
  if (fd_ && ::fstat(fd_.Get(), &status_) != 0) error = errno;
  else if (fd_ && S_ISDIR(status_.st_mode)) error = EISDIR;
  else if (fd_) return;
  ThrowCannotOpen(path, error);
}

OpenedFile::OpenedFile(UniqueFd fd, const struct stat& status)
    : fd_(std::move(fd)), status_(status) {}

std::unique_ptr<OpenedFile> OpenIfFile(const std::string& path, FileInfo& info) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    info = errno == ENOENT || errno == ENOTDIR ? FileInfo{} : FileInfoOf(path);
    return nullptr;
  }
  struct stat status {};
  if (::fstat(fd.Get(), &status) != 0) {
    info = FileInfoOf(path);
    return nullptr;
  }
  info = FileInfoOf(status);
  if (!S_ISREG(status.st_mode)) return nullptr;
  return std::make_unique<OpenedFile>(std::move(fd), status);
}

void CheckReadable(const std::string& path) {
  if (::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0) return;
  ThrowCannotOpen(path, errno);
}

}  // namespace larkspire::platform
