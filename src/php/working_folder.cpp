#include "php/working_folder.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>  // std::call_once

#include "platform/mutex.h"

namespace larkspire::php {

namespace {

// The folder the process works in, noted once (and once again in a
// process forked before its parent noted it): held open, so that going back
// needs neither its name nor a walk along its path.
struct Home {
  int folder = -1;
  char path[PATH_MAX] = {};
};
Home g_home;
std::once_flag g_home_noted;
std::atomic<bool> g_stay{false};

// Where the process is, as the last change of folder named it: any thread
// may change it (chdir is the process's).
struct Current {
  // Guards path and known.
  platform::Mutex mutex;
  char path[PATH_MAX] GUARDED_BY(mutex) = {};
  // False after a change to a folder given otherwise than by an absolute
  // path (fchdir, a relative one).
  bool known GUARDED_BY(mutex) = false;
};
Current g_current;

void NoteCurrent(const char* path) {
  platform::MutexLock lock(g_current.mutex);
  g_current.known = path != nullptr && path[0] == '/' && std::strlen(path) < PATH_MAX;
  if (g_current.known) std::strcpy(g_current.path, path);
}

bool IsCurrent(const char* path) {
  platform::MutexLock lock(g_current.mutex);
  return g_current.known && std::strcmp(g_current.path, path) == 0;
}

void NoteHome() {
  g_home.folder = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (::getcwd(g_home.path, sizeof g_home.path) == nullptr) g_home.path[0] = '\0';
  NoteCurrent(g_home.path[0] != '\0' ? g_home.path : nullptr);
}

// The system's calls, not this program's chdir and fchdir below.
int ChangeFolder(const char* path) { return static_cast<int>(::syscall(SYS_chdir, path)); }
int ChangeFolder(int folder) { return static_cast<int>(::syscall(SYS_fchdir, folder)); }

}  // namespace

void StayInScriptFolders() { g_stay = true; }

WorkingFolderKeeper::WorkingFolderKeeper(bool keep, std::string_view script) : keep_(keep) {
  if (!keep_) return;
  std::call_once(g_home_noted, NoteHome);
  const std::size_t slash = script.rfind('/');
  if (slash == std::string_view::npos || script.size() >= PATH_MAX) return;
  char folder[PATH_MAX];
  const std::size_t length = slash == 0 ? 1 : slash;
  std::memcpy(folder, script.data(), length);
  folder[length] = '\0';
  if (!IsCurrent(folder) && ChangeFolder(folder) == 0) NoteCurrent(folder);
}

WorkingFolderKeeper::~WorkingFolderKeeper() {
  if (!keep_ || g_stay || g_home.folder < 0 || IsCurrent(g_home.path)) return;
  if (ChangeFolder(g_home.folder) == 0) NoteCurrent(g_home.path[0] != '\0' ? g_home.path : nullptr);
}

}  // namespace larkspire::php

// NOLINTNEXTLINE(readability-identifier-naming): the C library's name, which the engine calls
extern "C" int chdir(const char* path) noexcept {
  const int result = larkspire::php::ChangeFolder(path);
  if (result == 0) larkspire::php::NoteCurrent(path);
  return result;
}

// NOLINTNEXTLINE(readability-identifier-naming): the C library's name
extern "C" int fchdir(int folder) noexcept {
  const int result = larkspire::php::ChangeFolder(folder);
  if (result == 0) larkspire::php::NoteCurrent(nullptr);
  return result;
}
