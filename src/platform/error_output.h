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
void WriteErrorLine(std::string_view line) noexcept;

}  // namespace larkspire::platform
