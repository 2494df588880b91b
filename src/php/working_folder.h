#pragma once
// The process's working folder under the engine built without a resource
// manager. The engine is told not to change folders itself (it would ask
// for the folder it is in, go into the script's and back: three system
// calls per request); a script starts in its own folder all the same,
// entered here, and only when the process is not there already.
//
// This program defines chdir and fchdir itself and exports them (as
// setitimer: php/thread_cpu_timer.h), so that every change of folder (the
// engine's, a script's chdir()) reaches them first: each notes where the
// process now is, when it can tell.
//
// A worker process, which does nothing but run its site's scripts, stays
// in the last script's folder after a request, so a site whose scripts
// share one folder makes no system call for it. Any other process goes
// back to the folder it works in once a request has ended elsewhere.

#include <string_view>

namespace larkspire::php {

// From now on this process stays in the last script's folder between
// requests (a worker process, before its first request).
void StayInScriptFolders();

class WorkingFolderKeeper {
 public:
  // Enters the folder of `script` (an absolute path) unless the process is
  // there already. With `keep` false (the thread-safe engine, whose folder
  // is its own per thread) it does nothing. The first keeper of the
  // process notes the folder it works in.
  WorkingFolderKeeper(bool keep, std::string_view script);
  // Back to the process's folder when the request left it elsewhere,
  // unless it stays in script folders.
  ~WorkingFolderKeeper();
  WorkingFolderKeeper(const WorkingFolderKeeper&) = delete;
  WorkingFolderKeeper& operator=(const WorkingFolderKeeper&) = delete;

 private:
  bool keep_;
};

}  // namespace larkspire::php
