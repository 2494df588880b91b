#include "php/engine.h"

#include <dlfcn.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "php/engine_binding.h"
#include "php/opcache_startup.h"
#include "php/overflow_escape.h"
#include "php/script_watch.h"
#include "php/stack_guard.h"
#include "php/thread_cpu_timer.h"
#include "php/thread_stack.h"
#include "php/working_folder.h"
#include "platform/usable_cpus.h"

namespace larkspire::php {
namespace {

// The engine's signal handling puts its deferring handlers in place at the
// start of each request (zend_signal_activate) while its `reset` setting
// is on, as it is from the start: one sigaction call per signal, even when
// they are in place already, which they are from the first request on (the
// handlers are the process's; the engine puts nothing back at a request's
// end). Cleared once a request on the thread has started, the handlers stay
// as they are, and each request still starts with the engine's own table of
// the handlers it defers to.
void KeepSignalHandlers() {
  const EngineEntryPoints& e = EntryPoints();
  zend_signal_globals_t* globals = e.zend_signal_globals;
  if (e.zend_signal_globals_id != nullptr && *e.zend_signal_globals_id != 0) {
    globals =
        static_cast<zend_signal_globals_t*>(e.ts_resource_ex(*e.zend_signal_globals_id, nullptr));
  }
  if (globals != nullptr) globals->reset = false;
}

// Interrupts the engine's executor: at its next instruction it calls the
// interrupt hook (OnInterrupt), which ends the script. Runs in a signal
// handler: one lock-free atomic store.
void AskToStop(void* executor_globals) {
  auto* globals = static_cast<zend_executor_globals*>(executor_globals);
  zend_atomic_bool_store_ex(&globals->vm_interrupt, true);
}

// The engine's interrupt hook: a script asked to stop ends with the
// engine's own time-out error ("Maximum execution time ... exceeded"), or,
// when the stop ends a profile switch's grace, with a fatal error that
// names the grace; either unwinds the engine's way (no C++ frame with
// anything to undo is crossed). The stop is this program's own flag rather
// than the engine's timed_out, which set_time_limit() and the start of a
// script clear.
void OnInterrupt(zend_execute_data* execute_data) noexcept {
  if (EngineThreads::StopAsked()) {
    const int grace = EngineThreads::StopGrace();
    if (grace > 0) {
      EntryPoints().zend_error(E_ERROR, "Grace of %d second%s after the profile switch exceeded",
                               grace, grace == 1 ? "" : "s");
    }
    EntryPoints().zend_timeout();
  }
  if (auto previous = Engine::Process().PreviousInterruptHook()) previous(execute_data);
}

// How often CloseScripts asks a script that goes on running to stop again.
constexpr std::chrono::milliseconds kStopRepeat{100};

// Engine threads of the thread-safe build: one per processor this process
// may run on, at least two, so that one slow script never holds up all the
// callers that hand theirs over.
std::size_t ThreadSafePoolSize() { return std::max<std::size_t>(platform::UsableCpus(), 2); }

}  // namespace

class Engine::ThreadContextGuard {
 public:
  ThreadContextGuard() = default;
  ThreadContextGuard(const ThreadContextGuard&) = delete;
  ThreadContextGuard& operator=(const ThreadContextGuard&) = delete;
  ~ThreadContextGuard() {
    if (!used_) return;
    Engine& engine = Engine::Process();
    // Used only on the thread-safe build, whose load found ts_free_thread.
    // Under the lock: a connection thread may end while the engine stops.
    platform::MutexLock lock(engine.contexts_mutex_);
    if (engine.thread_contexts_alive_) engine.EntryPoints().ts_free_thread();
  }
  void MarkUsed() { used_ = true; }

 private:
  bool used_ = false;
};

thread_local Engine::ThreadContextGuard Engine::thread_context_;

Engine& Engine::Process() {
  static Engine engine;
  return engine;
}

Engine::Engine() : entry_points_(std::make_unique<EngineEntryPoints>()) {}

Engine::~Engine() = default;

bool Engine::LibraryLoaded() const {
  platform::MutexLock lock(library_mutex_);
  return handle_ != nullptr;
}

bool Engine::LoadLibrary(const std::string& file_name, std::string* failure) {
  platform::MutexLock lock(library_mutex_);
  if (handle_ != nullptr) return true;
  // RTLD_GLOBAL: the extensions the engine loads from its configuration
  // resolve the engine's symbols through it.
  void* handle = dlopen(file_name.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr) {
    const char* text = dlerror();
    if (failure != nullptr) *failure = text != nullptr ? text : "";
    return false;
  }
  try {
    *entry_points_ = LookUpEntryPoints(handle, file_name);
  } catch (...) {
    dlclose(handle);
    throw;
  }
  handle_ = handle;
  return true;
}

bool Engine::ThreadSafe() const { return IsThreadSafeBuild(EntryPoints()); }

void Engine::Start(sapi_module_struct& module, zend_module_entry& entry, bool with_threads) {
  platform::MutexLock lock(state_mutex_);
  if (active_) throw std::runtime_error("PHP engine already active");
  try {
    StartSteps(module, entry);
    stop_steps_.emplace_back([this] { threads_.reset(); });
    if (with_threads) StartThreadsLocked();
  } catch (...) {
    Unwind();
    throw;
  }
  active_ = true;
}

void Engine::StartThreads() {
  platform::MutexLock lock(state_mutex_);
  if (active_ && !threads_) StartThreadsLocked();
}

void Engine::StartThreadsLocked() {
  threads_ = std::make_unique<EngineThreads>(ThreadSafe() ? ThreadSafePoolSize() : 1);
}

// The order of php_embed_init; each step that succeeds records its undo.
void Engine::StartSteps(sapi_module_struct& module, zend_module_entry& entry) {
  // The load has checked every entry point called here.
  if (!LibraryLoaded()) throw std::runtime_error("PHP engine lacks its library");
  const EngineEntryPoints& e = EntryPoints();
  if (ThreadSafe()) {
    if (!e.tsrm_startup(128, 1, 2, nullptr)) {
      throw std::runtime_error("PHP engine's resource manager did not start");
    }
    stop_steps_.emplace_back([&e] { e.tsrm_shutdown(); });
    if (e.php_reserve_tsrm_memory != nullptr) e.php_reserve_tsrm_memory();
    if (e.ts_resource_ex(0, nullptr) == nullptr) {
      throw std::runtime_error("PHP engine's thread context not created");
    }
    thread_contexts_alive_ = true;
    stop_steps_.emplace_back([this] {
      platform::MutexLock lock(contexts_mutex_);
      thread_contexts_alive_ = false;
    });
  }
  if (e.zend_signal_startup != nullptr) e.zend_signal_startup();
  // sapi_startup clears the record's start settings; PHP's own SAPIs set
  // them after it, for php_module_startup to read.
  char* const ini_entries = module.ini_entries;
  e.sapi_startup(&module);
  module.ini_entries = ini_entries;
  stop_steps_.emplace_back([&e] { e.sapi_shutdown(); });
  zend_result started = FAILURE;
  // Last, after the engine has shut down.
  stop_steps_.emplace_back([this] { script_watch_.reset(); });
  {
    const OpcacheStartup opcache(module, entry, e);
    started = e.php_module_startup(&module, &entry);
  }
  // Also after a failure: the module may have come up before a late step
  // failed, and its shutdown does nothing for a module that never did.
  stop_steps_.emplace_back([&module] {
    if (module.shutdown != nullptr) module.shutdown(&module);
  });
  if (started != SUCCESS) throw std::runtime_error("PHP engine's module did not start");
  // Once opcache's own hook is in place; given back before the engine
  // shuts opcache down.
  if (script_watch_) {
    script_watch_->Hook();
    stop_steps_.emplace_back([this] { script_watch_->Unhook(); });
  }
  // After the module start-up, where an extension may have set one of its own.
  previous_interrupt_ = *e.zend_interrupt_function;
  *e.zend_interrupt_function = OnInterrupt;
  stop_steps_.emplace_back([this, &e] { *e.zend_interrupt_function = previous_interrupt_; });
  if (ThreadSafe()) {
    StartOverflowEscape(e);
    stop_steps_.emplace_back([&e] { StopOverflowEscape(e); });
  }
  LinkThreadCpuTimer();
  LinkStackGuard();
}

void Engine::Unwind() {
  while (!stop_steps_.empty()) {
    const std::function<void()> step = std::move(stop_steps_.back());
    stop_steps_.pop_back();
    step();
  }
}

void Engine::Stop() {
  platform::MutexLock lock(state_mutex_);
  if (!active_) return;
  active_ = false;
  Unwind();
}

void Engine::Run(const std::string& script, const std::function<void(sapi_globals_struct&)>& work) {
  if (!active_ || !threads_) throw std::runtime_error("PHP engine not active");
  const bool thread_safe = ThreadSafe();
  const std::function<void()> on_engine_thread = [&] {
    if (thread_safe) {
      thread_context_.MarkUsed();
      if (EntryPoints().ts_resource_ex(0, nullptr) == nullptr) {
        throw std::runtime_error("PHP engine state not found");
      }
    }
    sapi_globals_struct* globals = ThreadSapiGlobals();
    if (globals == nullptr) throw std::runtime_error("PHP engine state not found");
    // The script starts in its own folder (php/working_folder.h); the
    // engine without a resource manager is kept from changing folders itself.
    if (!thread_safe) globals->options |= SAPI_OPTION_NO_CHDIR;
    const WorkingFolderKeeper working_folder(!thread_safe, script);
    bool left = false;
    {
      const EscapableRequest escapable(thread_safe ? ThreadExecutorGlobals() : nullptr);
      work(*globals);
      left = escapable.Left();
    }
    // Sent out of the engine from where it stood: its context goes, and the
    // thread's next request starts with a new one.
    if (left) RetireThreadContext();
  };
  // A worker process's loop runs on its engine thread already.
  if (EngineThreads::OnEngineThread()) {
    return EngineThreads::RunOnThisThread(script, on_engine_thread);
  }
  // The thread-safe engine runs the script on the caller's thread when its
  // stack is an engine thread's.
  if (thread_safe && CurrentThreadStack().size >= kEngineThreadStackBytes) {
    return threads_->RunHere(script, on_engine_thread);
  }
  threads_->Run(script, on_engine_thread);
}

void Engine::RetireThreadContext() {
  platform::MutexLock lock(contexts_mutex_);
  if (thread_contexts_alive_) EntryPoints().ts_free_thread();
}

void Engine::RunOnEngineThread(const std::function<void()>& work) {
  if (!active_ || !threads_) throw std::runtime_error("PHP engine not active");
  threads_->Run("", work);
}

void Engine::ArmStop() {
  KeepSignalHandlers();
  zend_executor_globals* globals = ThreadExecutorGlobals();
  if (globals != nullptr && threads_) threads_->SetStopHook(AskToStop, globals);
}

void Engine::StopScripts(int ended_grace) {
  if (threads_) threads_->StopRunning(ended_grace);
}

void Engine::StopScriptsAfter(std::chrono::seconds grace) {
  if (threads_) threads_->StopAfter(grace);
}

bool Engine::CloseScripts(std::chrono::steady_clock::time_point deadline) {
  if (!threads_) return true;
  threads_->Close();
  while (true) {
    const auto next = std::min(deadline, std::chrono::steady_clock::now() + kStopRepeat);
    if (threads_->WaitIdle(next)) return true;
    if (next >= deadline) return false;
    threads_->StopRunning();
  }
}

std::unordered_map<std::string, int> Engine::SettingModes() const {
  std::unordered_map<std::string, int> modes;
  const zend_executor_globals* globals = active_ ? ThreadExecutorGlobals() : nullptr;
  if (globals == nullptr || globals->ini_directives == nullptr) return modes;
  void* pointer = nullptr;
  ZEND_HASH_MAP_FOREACH_PTR(globals->ini_directives, pointer) {
    const auto* entry = static_cast<const zend_ini_entry*>(pointer);
    modes.emplace(std::string(ZSTR_VAL(entry->name), ZSTR_LEN(entry->name)), entry->modifiable);
  }
  ZEND_HASH_FOREACH_END();
  return modes;
}

std::string Engine::Version() const {
  if (!active_) return {};
  constexpr std::string_view kName = "PHP_VERSION";
  const zval* value = EntryPoints().zend_get_constant_str(kName.data(), kName.size());
  if (value == nullptr || Z_TYPE_P(value) != IS_STRING) return {};
  return std::string(Z_STRVAL_P(value), Z_STRLEN_P(value));
}

std::size_t Engine::ThreadCount() const { return threads_ ? threads_->Count() : 0; }

zend_executor_globals* Engine::ThreadExecutorGlobals() const {
  const EngineEntryPoints& e = EntryPoints();
  if (e.executor_globals_id == nullptr) return e.executor_globals;
  return static_cast<zend_executor_globals*>(e.ts_resource_ex(*e.executor_globals_id, nullptr));
}

sapi_globals_struct* Engine::ThreadSapiGlobals() const {
  const EngineEntryPoints& e = EntryPoints();
  if (e.sapi_globals_id == nullptr) return e.sapi_globals;
  return static_cast<sapi_globals_struct*>(e.ts_resource_ex(*e.sapi_globals_id, nullptr));
}

}  // namespace larkspire::php
