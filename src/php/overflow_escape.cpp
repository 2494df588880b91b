#include "php/overflow_escape.h"

#include <link.h>

#include <atomic>
#include <cstdint>
#include <string_view>

#include "php/engine.h"
#include "php/engine_binding.h"
#include "php/overflow_guard.h"

namespace larkspire::php {

namespace {

// The engine library's code, read by the fault handler of any thread: set
// at the engine's start, before any request.
std::atomic<std::uintptr_t> g_engine_code_low{0};
std::atomic<std::uintptr_t> g_engine_code_high{0};

// The request the calling thread runs: its executor globals (null while it
// runs none), how often the hard-exit hook sent it out, and whether the
// hook is running now.
thread_local zend_executor_globals* t_request_globals = nullptr;
thread_local std::size_t t_hard_exits = 0;
thread_local bool t_in_hard_exit = false;

// Finds the executable segment of the loaded object that holds `address`.
struct CodeSearch {
  std::uintptr_t address = 0;
  std::uintptr_t low = 0;
  std::uintptr_t high = 0;
};

int FindCode(dl_phdr_info* info, std::size_t, void* data) {
  auto* search = static_cast<CodeSearch*>(data);
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD || (header.p_flags & PF_X) == 0) continue;
    const std::uintptr_t low = info->dlpi_addr + header.p_vaddr;
    const std::uintptr_t high = low + header.p_memsz;
    if (search->address >= low && search->address < high) {
      search->low = low;
      search->high = high;
      return 1;
    }
  }
  return 0;
}

// For the fault handler: loads only.
bool MayLeave(std::uintptr_t instruction) {
  if (instruction < g_engine_code_low.load() || instruction >= g_engine_code_high.load()) {
    return false;
  }
  const zend_executor_globals* globals = t_request_globals;
  return globals != nullptr && globals->bailout != nullptr;
}

// On the overflowed thread, on its guard's stack. The engine's E_ERROR does
// not return: it unwinds to the bailout address MayLeave saw.
void RaiseOverflowError(std::size_t stack_bytes) {
  EntryPoints().zend_error(
      E_ERROR, "Maximum call stack size of %zu bytes reached. Infinite recursion?", stack_bytes);
}

// The engine's hook before it ends the process at its hard memory limit.
// Returning lets it end the process: on a thread that runs no request.
// (The engine's record of a queued error lies, in the thread-safe build,
// behind fields that this program's headers lack: it is not read.)
void OnHardExit() {
  zend_executor_globals* globals = t_request_globals;
  const EngineEntryPoints& e = EntryPoints();
  if (globals == nullptr || globals->bailout == nullptr || e.bailout == nullptr) return;
  ++t_hard_exits;
  // The error's report allocates too, and may reach the limit again: then
  // the request unwinds at once.
  if (!t_in_hard_exit) {
    t_in_hard_exit = true;
    // The request unwinds from here: an exception in flight is moot.
    globals->exception = nullptr;
    // Reports the error the allocator queued when memory_limit was passed,
    // "Allowed memory size of ... exhausted (tried to allocate ...)" (an
    // E_ERROR it catches itself), and leaves the script an unwinding
    // exception; does nothing when none was queued.
    if (e.zend_handle_delayed_oom != nullptr) e.zend_handle_delayed_oom();
    if (globals->exception == nullptr) {
      // One allocation passed both limits at once, and nothing was queued.
      constexpr std::string_view kLimit = "memory_limit";
      const zend_long limit =
          e.zend_ini_long != nullptr ? e.zend_ini_long(kLimit.data(), kLimit.size(), 0) : 0;
      // E_ERROR unwinds the request itself.
      e.zend_error(E_ERROR, "Allowed memory size of " ZEND_LONG_FMT " bytes exhausted", limit);
    }
    globals->exception = nullptr;
  }
  e.bailout(__FILE__, __LINE__);
}

}  // namespace

void StartOverflowEscape(const EngineEntryPoints& e) {
  CodeSearch search;
  search.address = reinterpret_cast<std::uintptr_t>(e.php_execute_script);
  ::dl_iterate_phdr(FindCode, &search);
  g_engine_code_low.store(search.low);
  g_engine_code_high.store(search.high);
  if (search.low != 0) SetOverflowEscape({MayLeave, RaiseOverflowError});
  if (e.zend_on_hard_exit != nullptr && e.bailout != nullptr) *e.zend_on_hard_exit = OnHardExit;
}

void StopOverflowEscape(const EngineEntryPoints& e) {
  if (e.zend_on_hard_exit != nullptr && *e.zend_on_hard_exit == OnHardExit) {
    *e.zend_on_hard_exit = nullptr;
  }
  SetOverflowEscape({});
}

EscapableRequest::EscapableRequest(zend_executor_globals* globals)
    : outer_(t_request_globals), escapes_before_(OverflowEscapes() + t_hard_exits) {
  t_request_globals = globals;
  t_in_hard_exit = false;
}

EscapableRequest::~EscapableRequest() {
  t_request_globals = outer_;
  t_in_hard_exit = false;
}

bool EscapableRequest::Left() const { return OverflowEscapes() + t_hard_exits != escapes_before_; }

}  // namespace larkspire::php
