#include "platform/error_output.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace larkspire::platform {

std::string SingleLine(std::string_view text) {
  std::string line;
  line.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The CR of a CR LF pair is dropped and its LF becomes the blank, so "a\r\nb" gives "a b".
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    line += (c == '\r' || c == '\n') ? ' ' : c;
  }
  return line;
}

void AppendTerminalSafe(std::string& out, std::string_view text, bool keep_tab) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    // Unsigned, because a negative char would count as below 0x20 and the bytes of UTF-8
    // characters would be escaped.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && !(keep_tab && c == '\t')) || byte == 0x7F) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
}

std::string TerminalSafe(std::string_view text, bool keep_tab) {
  std::string out;
  out.reserve(text.size());
  AppendTerminalSafe(out, text, keep_tab);
  return out;
}

namespace {

// The one listener of the process's error lines; none by default (and in
// the program's helper processes, forked before it is set).
std::atomic<ErrorLineListener*> g_error_line_listener{nullptr};

void WriteAll(const char* bytes, std::size_t size) noexcept {
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(STDERR_FILENO, bytes + written, size - written);
    if (n < 0 && errno == EINTR) continue;
    // A result of zero ends the loop too, or it could spin without progress.
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace

void ListenToErrorLines(ErrorLineListener* listener) noexcept {
  g_error_line_listener.store(listener);
}

void WriteErrorLine(std::string_view line) noexcept {
  if (ErrorLineListener* listener = g_error_line_listener.load()) listener->ErrorLine(line);
  // Short lines (every request line) are put together on the stack.
  char small[512];
  if (line.size() < sizeof small) {
    std::memcpy(small, line.data(), line.size());
    small[line.size()] = '\n';
    WriteAll(small, line.size() + 1);
    return;
  }
  try {
    std::string joined;
    joined.reserve(line.size() + 1);
    joined.append(line);
    joined += '\n';
    WriteAll(joined.data(), joined.size());
  } catch (...) {
    // No memory for the line: it is lost.
  }
}

}  // namespace larkspire::platform
