#pragma once
// Lines on the process's standard error that several threads write at once.

#include <string>
#include <string_view>

namespace larkspire::platform {

// The text with each line break (LF, CR, or CR LF) turned into one blank.
std::string SingleLine(std::string_view text);

// The text with each control character (below 0x20, and 0x7F) written as
// "\xHH", so that a line shows on a terminal what was sent and does nothing
// to the terminal; a tab stays when `keep_tab`.
std::string TerminalSafe(std::string_view text, bool keep_tab = true);
void AppendTerminalSafe(std::string& out, std::string_view text, bool keep_tab = true);

// Writes `line` and a line feed to standard error with one write(2), so
// that lines written by parallel threads never interleave (a short write,
// on a full pipe, is completed by further calls). Errors are dropped.
// The line goes to the listener given to ListenToErrorLines too.
void WriteErrorLine(std::string_view line) noexcept;

// What sees each line WriteErrorLine writes (the program's log window),
// on the thread that writes it.
class ErrorLineListener {
 public:
  virtual void ErrorLine(std::string_view line) noexcept = 0;

 protected:
  ~ErrorLineListener() = default;
};

// Gives every later WriteErrorLine of this process to `listener` as well;
// null stops it. The listener must outlive every thread that may still be
// writing a line when it is replaced.
void ListenToErrorLines(ErrorLineListener* listener) noexcept;

// Gives the error lines to a listener from its construction to its end.
class ErrorLineListening {
 public:
  explicit ErrorLineListening(ErrorLineListener* listener) noexcept {
    ListenToErrorLines(listener);
  }
  ~ErrorLineListening() { ListenToErrorLines(nullptr); }
  ErrorLineListening(const ErrorLineListening&) = delete;
  ErrorLineListening& operator=(const ErrorLineListening&) = delete;
};

}  // namespace larkspire::platform
