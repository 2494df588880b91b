#pragma once
// A first start without any configuration file: the file offered to the
// user (one profile that serves a folder of theirs to this machine only),
// the folder and port it proposes, and how it is written without ever
// replacing a file that exists.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/file_error.h"

namespace larkspire::shell {

// The port the first profile is offered on when it is free.
inline constexpr std::uint16_t kFirstStartPort = 8080;
// How many ports from the first are tried before the first is offered anyway.
inline constexpr int kFirstStartPortTries = 100;

// The user's configuration file under `config_home` (UserConfigurationHome):
// <config_home>/larkspire/larkspire.ini.
std::string UserConfigurationFile(const std::string& config_home);

// The folder offered for serving: the first of home's public_html, Sites
// and www that is a folder, else `home` itself.
std::string DefaultServedFolder(const std::string& home);

// The first port from `first` on (at most kFirstStartPortTries of them,
// never above 65535) that `is_free` accepts; `first` when none is.
std::uint16_t NextFreePort(std::uint16_t first, const std::function<bool(std::uint16_t)>& is_free);

// True when a listener on the loopback addresses (listen=localhost) could
// bind `port` now.
bool LoopbackPortIsFree(std::uint16_t port);

// The text of the file: a comment, then the profile [default] with porta,
// root and listen=localhost. Throws std::invalid_argument when `folder`
// cannot be written as a value the file is read back with (a line break,
// or longer than a value may be).
std::string FirstStartConfiguration(const std::string& folder, std::uint16_t port);

// What a program without a display says when there is no configuration
// file: the user's file to create and, line by line, an example to copy
// (FirstStartConfiguration of `folder` on kFirstStartPort); no line break
// at the end.
std::string FirstStartHint(const std::string& user_file, const std::string& folder);

// Writes `text` as the new file `path`, making its missing folders: into a
// temporary file beside it, flushed to the disk, then renamed to `path`
// only if nothing is there, so that a reader sees no file or the whole
// one and a file that exists (made meanwhile, or a dangling link) is never
// replaced. Throws FileExistsError when `path` exists, platform::FileError
// for any other failure, leaving no temporary file behind.
void WriteNewFile(const std::string& path, const std::string& text);

class FileExistsError : public platform::FileError {
 public:
  explicit FileExistsError(const std::string& path)
      : platform::FileError(path + " exists already; it is read as it is", EEXIST) {}
};

}  // namespace larkspire::shell
