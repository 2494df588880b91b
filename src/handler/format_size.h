#pragma once

#include <cstdint>
#include <string>

#include "platform/locale_info.h"

namespace larkspire::handler {

// The size column: "1,023B", "2KB", "1,024MB", "1.5GB" (halves round up;
// the unit is chosen by whole-number division by 1024).
std::string FormatSize(std::uint64_t size);
// The same with the given thousands separator and decimal mark.
std::string FormatSize(std::uint64_t size, const platform::LocaleInfo& locale);

}  // namespace larkspire::handler
