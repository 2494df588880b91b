#pragma once
// Runs a copy of the built program as a child process without a display,
// with its output going to files.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace larkspire::testing {

// Copies the program (LARKSPIRE_BUILD_DIR/larkspire) into `folder`, so that
// it reads folder/larkspire.ini.
std::filesystem::path InstallProgram(const std::filesystem::path& folder);

class ProgramRun {
 public:
  // Starts `program` with `arguments` in `working_directory` with this
  // process's environment less DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM;
  // through `wrapper` (a command and its arguments, such as setpriv's) when
  // one is given.
  ProgramRun(const std::filesystem::path& program, const std::filesystem::path& working_directory,
             const std::vector<std::string>& arguments = {},
             const std::vector<std::string>& wrapper = {});
  // Kills the program if it still runs.
  ~ProgramRun();
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  void Signal(int signal_number);
  // The exit status once the program has ended within the timeout; -1 when
  // a signal ended it; nothing when it still runs.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  // Waits until standard output holds a whole line; returns the output.
  std::string WaitForLine(std::chrono::milliseconds timeout) const;

  // The program's process id (the wrapper's, when one was given).
  pid_t Pid() const { return pid_; }
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path stdout_path_;
  std::filesystem::path stderr_path_;
};

}  // namespace larkspire::testing
