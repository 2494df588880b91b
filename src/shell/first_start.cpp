#include "shell/first_start.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "http/errors.h"
#include "http/listening_sockets.h"
#include "http/server.h"
#include "platform/error_text.h"
#include "platform/ini_file.h"
#include "platform/unique_fd.h"

namespace larkspire::shell {

namespace {

bool IsFolder(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

// A value the reader would change: blanks around it are dropped and one
// pair of matching quotes removed, so such a value is written quoted.
bool NeedsQuotes(std::string_view value) {
  if (value.empty()) return false;
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  if (blank(value.front()) || blank(value.back())) return true;
  return value.size() >= 2 && value.front() == value.back() &&
         (value.front() == '"' || value.front() == '\'');
}

[[noreturn]] void ThrowWriteError(const std::string& path, int error_number) {
  throw platform::FileError(
      "Could not write " + path + ": " + platform::SystemErrorText(error_number) + ".",
      error_number);
}

void WriteAll(int fd, std::string_view text, const std::string& path) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) ThrowWriteError(path, errno);
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Renames `from` to `to` unless `to` exists; a file system without
// RENAME_NOREPLACE gets the same from a hard link, which never replaces
// either. Returns the error number, 0 on success.
int RenameWithoutReplacing(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

std::string UserConfigurationFile(const std::string& config_home) {
  return config_home + "/larkspire/larkspire.ini";
}

std::string DefaultServedFolder(const std::string& home) {
  for (const char* name : {"public_html", "Sites", "www"}) {
    const std::string folder = home + "/" + name;
    if (IsFolder(folder)) return folder;
  }
  return home;
}

std::uint16_t NextFreePort(std::uint16_t first, const std::function<bool(std::uint16_t)>& is_free) {
  for (int port = first; port <= 65535 && port < first + kFirstStartPortTries; ++port) {
    if (is_free(static_cast<std::uint16_t>(port))) return static_cast<std::uint16_t>(port);
  }
  return first;
}

bool LoopbackPortIsFree(std::uint16_t port) {
  // The very sockets the listener would take for listen=localhost, closed
  // again at once.
  try {
    http::ListeningSockets sockets({http::Binding{std::string(http::kLoopbackAddresses), port}}, 1,
                                   http::kIdleTimeout);
    return true;
  } catch (const http::SocketError&) {
    return false;
  }
}

std::string FirstStartConfiguration(const std::string& folder, std::uint16_t port) {
  if (folder.find_first_of("\r\n") != std::string::npos) {
    throw std::invalid_argument("The folder's name holds a line break: " + folder);
  }
  const std::string root = NeedsQuotes(folder) ? "\"" + folder + "\"" : folder;
  if (root.size() >= platform::IniFile::kValueBufferSize) {
    throw std::invalid_argument("The folder's name is too long for the configuration file: " +
                                folder);
  }
  return "; larkspire's configuration: the profile [default] serves one folder to this\n"
         "; machine only. Add a [section] per profile to choose them from the tray\n"
         "; menu; \"larkspire --help\" and \"man larkspire\" list the keys.\n"
         "[default]\n"
         "porta=" +
         std::to_string(port) + "\nroot=" + root + "\nlisten=localhost\n";
}

std::string FirstStartHint(const std::string& user_file, const std::string& folder) {
  std::string example;
  try {
    example = FirstStartConfiguration(folder, kFirstStartPort);
  } catch (const std::invalid_argument&) {
    // A folder no file could name: the example names none of the user's.
    example = FirstStartConfiguration("/path/to/folder", kFirstStartPort);
  }
  example.pop_back();  // the last line break: the caller ends the line
  return "larkspire: to serve a folder of your own, create " + user_file +
         ", for example with these lines:\n" + example;
}

void WriteNewFile(const std::string& path, const std::string& text) {
  const std::filesystem::path target(path);
  std::error_code error;
  std::filesystem::create_directories(target.parent_path(), error);
  if (error) ThrowWriteError(path, error.value());
  // Beside the file, so that the rename stays on one file system; a name
  // of this process's own, taken only if nothing has it (one left by an
  // earlier process of the same number is passed over).
  std::string temporary;
  platform::UniqueFd fd;
  for (int attempt = 0; !fd && attempt < 100; ++attempt) {
    temporary = target.parent_path().string() + "/." + target.filename().string() + "." +
                std::to_string(::getpid()) + "." + std::to_string(attempt) + ".new";
    fd.Reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd && errno != EEXIST) ThrowWriteError(path, errno);
  }
  if (!fd) ThrowWriteError(path, EEXIST);
  try {
    WriteAll(fd.Get(), text, path);
    if (::fsync(fd.Get()) != 0) ThrowWriteError(path, errno);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  fd.Reset();
  if (const int failure = RenameWithoutReplacing(temporary, path); failure != 0) {
    ::unlink(temporary.c_str());
    if (failure == EEXIST) throw FileExistsError(path);
    ThrowWriteError(path, failure);
  }
  // The new name itself reaches the disk with its folder.
  platform::UniqueFd folder(
      ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) ::fsync(folder.Get());
}

}  // namespace larkspire::shell
