#include "platform/allocator.h"

#include <malloc.h>

#include <algorithm>
#include <cstddef>

#include "platform/usable_cpus.h"

namespace larkspire::platform {

namespace {

constexpr std::size_t kOwnMappingBytes = std::size_t{256} << 10;
constexpr std::size_t kKeptTopBytes = std::size_t{128} << 10;
// The main arena and one more at least.
constexpr std::size_t kMinArenas = 2;

}  // namespace

void ReturnFreedMemoryPromptly() {
  // Setting either threshold turns glibc's dynamic thresholds off for both.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingBytes));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptTopBytes));
  ::mallopt(M_ARENA_MAX, static_cast<int>(std::max(UsableCpus(), kMinArenas)));
}

void GiveBackFreeMemory() { ::malloc_trim(0); }

}  // namespace larkspire::platform
