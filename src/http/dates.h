#pragma once
// Internet dates: reading the forms HTTP meets, writing RFC 1123.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace larkspire::http {

// A moment in time; empty means "zero" (not set, never sent).
using OptionalTime = std::optional<std::chrono::sys_seconds>;

// Reads an RFC 822 / RFC 1123, RFC 850 or asctime date. A numeric zone
// offset such as +0100 is applied; a zone name counts as GMT. Text that does
// not read as such a date gives an empty value.
OptionalTime ParseInternetDate(std::string_view text);

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatRfc1123Date(std::chrono::sys_seconds moment);

// The current time in that form (IMF-fixdate), for the Date of an answer.
// Each thread keeps the text of the current second and writes it anew only
// when the second has changed; telling that is one read of the kernel's
// coarse clock, which costs no system call. The text stays valid until
// the calling thread's next call.
std::string_view CurrentHttpDate();

}  // namespace larkspire::http
