/*
 * Starts a program by fork and execve and lets a test watch it from outside. The constructor sends
 * the child's output to two files, so the reading methods simply reread those files, whether the
 * child is running or has ended. WaitExit polls for the end and stores the result in status_,
 * which also tells the destructor whether there is still a process to kill and reap.
 */
#include "program_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/test_support.h"

extern char** environ;

namespace larkspire::testing {

namespace fs = std::filesystem;

fs::path InstallProgram(const fs::path& folder) {
  const fs::path target = folder / "larkspire";
  fs::copy_file(BuildDir() / "larkspire", target, fs::copy_options::overwrite_existing);
  return target;
}

ProgramRun::ProgramRun(const fs::path& program, const fs::path& working_directory,
                       const std::vector<std::string>& arguments,
                       const std::vector<std::string>& wrapper) {
  // A random tag keeps runs that share a folder from truncating each other's output files.
  const auto tag = std::to_string(std::random_device{}());
  stdout_path_ = working_directory / ("stdout-" + tag);
  stderr_path_ = working_directory / ("stderr-" + tag);

  // Everything the child needs is made before fork: after it only
  // async-signal-safe calls follow.
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    std::string text(*entry);
    if (text.rfind("DISPLAY=", 0) == 0 || text.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
        text.rfind("QT_QPA_PLATFORM=", 0) == 0) {
      continue;
    }
    environment.push_back(std::move(text));
  }
  std::vector<char*> envp;
  // The pointers lead into the strings themselves, so environment must be complete before this
  // loop and unchanged until execve.
  for (auto& text : environment) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::string program_text = program.string();
  std::string folder_text = working_directory.string();
  std::vector<std::string> command = wrapper;
  command.push_back(program_text);
  // With a wrapper, its first word becomes argv[0] and is what execve starts; execve does not
  // search PATH, so that word must be a path.
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  // O_CLOEXEC closes these descriptors at execve, while the copies dup2 makes on 1 and 2 lack the
  // flag and stay open.
  const int out = ::open(stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0 || err < 0) throw std::runtime_error("cannot create the output files");

  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out, 1);
    ::dup2(err, 2);
    const int null_input = ::open("/dev/null", O_RDONLY);
    ::dup2(null_input, 0);
    // A failed chdir shows up in WaitExit as 126, a failed execve as 127. _exit skips the exit
    // handlers and stdio buffers inherited from the test process.
    if (::chdir(folder_text.c_str()) != 0) ::_exit(126);
    ::execve(argv.front(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(err);
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

ProgramRun::~ProgramRun() {
  // A stored status means the process is already reaped and its number may be reused, so it must
  // not be signalled.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

void ProgramRun::Signal(int signal_number) { ::kill(pid_, signal_number); }

std::optional<int> ProgramRun::WaitExit(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  // A zero timeout still checks once, and later calls return the stored status without another
  // waitpid.
  while (!status_) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

std::string ProgramRun::WaitForLine(std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::string text = Stdout();
    // The file is read before the clock is checked, so a timeout returns whatever is there,
    // possibly nothing or part of a line.
    if (text.find('\n') != std::string::npos || std::chrono::steady_clock::now() >= until) {
      return text;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string ProgramRun::Stdout() const { return ReadFile(stdout_path_); }
std::string ProgramRun::Stderr() const { return ReadFile(stderr_path_); }

}  // namespace larkspire::testing
