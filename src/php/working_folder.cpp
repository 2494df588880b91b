#include "php/working_folder.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>  // std::call_once

namespace larkspire::php {

namespace {

// The folder the process works in, noted once (and once again in a
// process forked before its parent noted it): held open, so that going back
// needs neither its name nor a walk along its path, and its name, which
// the engine passes to chdir when it goes back.
struct Home {
  int folder = -1;
  char path[PATH_MAX] = {};
};
Home g_home;
std::once_flag g_home_noted;
// Set once g_home is written; read by chdir on any thread.
std::atomic<bool> g_home_known{false};
// The last change of folder may have gone elsewhere than home.
std::atomic<bool> g_elsewhere{false};

void NoteHome() {
  g_home.folder = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (::getcwd(g_home.path, sizeof g_home.path) == nullptr) g_home.path[0] = '\0';
  g_home_known.store(true, std::memory_order_release);
}

// Called by chdir once it has changed the folder to `path` (null: to a
// folder given otherwise).
void NoteFolderChange(const char* path) {
  const bool home = path != nullptr && g_home_known.load(std::memory_order_acquire) &&
                    g_home.path[0] != '\0' && std::strcmp(path, g_home.path) == 0;
  g_elsewhere.store(!home);
}

}  // namespace

WorkingFolderKeeper::WorkingFolderKeeper(bool keep) : keep_(keep) {
  if (keep_) std::call_once(g_home_noted, NoteHome);
}

WorkingFolderKeeper::~WorkingFolderKeeper() {
  if (!keep_ || !g_elsewhere.exchange(false) || g_home.folder < 0) return;
  // The system's call, not this program's fchdir, which would note it.
  ::syscall(SYS_fchdir, g_home.folder);
}

}  // namespace larkspire::php

// NOLINTNEXTLINE(readability-identifier-naming): the C library's name, which the engine calls
extern "C" int chdir(const char* path) noexcept {
  const int result = static_cast<int>(::syscall(SYS_chdir, path));
  if (result == 0) larkspire::php::NoteFolderChange(path);
  return result;
}

// NOLINTNEXTLINE(readability-identifier-naming): the C library's name
extern "C" int fchdir(int folder) noexcept {
  const int result = static_cast<int>(::syscall(SYS_fchdir, folder));
  if (result == 0) larkspire::php::NoteFolderChange(nullptr);
  return result;
}
