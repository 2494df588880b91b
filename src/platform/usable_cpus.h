// How many processors this process may run on.
#pragma once

#include <cstddef>

namespace larkspire::platform {

// The processors of this process's affinity mask; when that cannot be read,
// the machine's count; at least 1.
std::size_t UsableCpus();

}  // namespace larkspire::platform
