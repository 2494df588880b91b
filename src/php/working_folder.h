#pragma once
// The process's working folder under the engine built without a resource
// manager, which changes into each script's folder (its php_execute_script)
// and back to where it was once the script has ended. What runs after that,
// in the request's shutdown (a shutdown function, a destructor), may still
// leave the process elsewhere, and the next script would start there.
//
// This program defines chdir and fchdir itself and exports them (as
// setitimer: php/thread_cpu_timer.h), so that the engine's calls reach them
// first: each notes whether the folder it went to is the one the process
// works in. After a request the keeper goes back only when the last change
// went elsewhere, so that a request which leaves the folder as it was makes
// no system call for it.

namespace larkspire::php {

class WorkingFolderKeeper {
 public:
  // With `keep` false (the thread-safe engine, whose folder is its own per
  // thread) it does nothing. The first keeper of the process notes the
  // folder it works in.
  explicit WorkingFolderKeeper(bool keep);
  // Back to that folder when the process may be elsewhere.
  ~WorkingFolderKeeper();
  WorkingFolderKeeper(const WorkingFolderKeeper&) = delete;
  WorkingFolderKeeper& operator=(const WorkingFolderKeeper&) = delete;

 private:
  bool keep_;
};

}  // namespace larkspire::php
