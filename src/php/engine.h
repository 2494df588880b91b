#pragma once
// The PHP engine of the process: its library, loaded at run time, its start
// state and each thread's engine context. The engine keeps process-wide
// state of its own (one module, one set of SAPI records, one resource
// manager), so this object exists once.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "php/engine_threads.h"
#include "platform/mutex.h"

// The engine's records; only the php folder's sources see their layout.
struct _sapi_module_struct;
struct _zend_module_entry;
struct _sapi_globals_struct;
struct _zend_executor_globals;
struct _zend_execute_data;

namespace larkspire::php {

struct EngineEntryPoints;
class OpcacheStartup;
class ScriptWatch;

class Engine {
 public:
  // The one engine of the process.
  static Engine& Process();

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // True once a load has succeeded; the library is never unloaded.
  bool LibraryLoaded() const;
  // Loads the library `file_name` (a name alone is found through the
  // loader's standard search) when none is loaded yet, and looks every
  // entry point up. False when the loader cannot load it, with the loader's
  // text in `failure` when given; throws "PHP engine <file_name> lacks
  // <entry point>" when it lacks one this program calls
  // (php/engine_binding.h), and then does not keep it.
  bool LoadLibrary(const std::string& file_name, std::string* failure = nullptr);
  // The entry points of the loaded library; all unset before a load.
  const EngineEntryPoints& EntryPoints() const { return *entry_points_; }
  // The loaded library is the thread-safe build.
  bool ThreadSafe() const;

  // Starts the engine with the given records, which must stay valid until
  // Stop; for the span of the module start-up they carry the hooks that let
  // the engine's opcode cache cache (php/opcache_startup.h). Each step's
  // result is checked; when one fails, the steps done so far are undone in
  // reverse order and the failure is thrown. Throws "PHP engine already
  // active" when it is. With `with_threads` false the engine threads are
  // left for StartThreads: a process that forks its workers from the
  // started engine stays single-threaded.
  void Start(_sapi_module_struct& module, _zend_module_entry& entry, bool with_threads = true);
  // Starts the engine threads of an active engine started without them (in
  // a worker forked from the process that started it); nothing when they
  // run.
  void StartThreads();
  // Undoes Start in reverse order; nothing when inactive. No request may be
  // running (the listeners have stopped).
  void Stop();
  bool Active() const { return active_; }

  // Runs `work` with the SAPI globals of the thread it runs on, and returns
  // when it has ended. On the thread-safe build a caller whose stack is as
  // large as an engine thread's (kEngineThreadStackBytes: a connection
  // thread sized for the engine) runs it itself, with an engine context of
  // its own (made at its first request, freed when the thread ends), as
  // many at once as callers do; any other caller hands it to the engine
  // threads, a fixed few with such stacks: one for the build without a
  // resource manager, whose requests run one after another, as many as
  // there are processors (at least two) for the thread-safe build. Either
  // way the script is named in the line a crash leaves on standard error,
  // StopScripts and CloseScripts reach it, and a deep request's stack pages
  // go back after it. Without a resource manager the script starts in its
  // folder, and the process is put back into its own after a request that
  // left it elsewhere, unless it stays (php/working_folder.h). Throws
  // "PHP engine not active", "PHP engine stopping" after CloseScripts;
  // what `work` throws is thrown here.
  void Run(const std::string& script, const std::function<void(_sapi_globals_struct&)>& work);

  // Runs `work` on an engine thread as one long piece of work, during
  // which Run, called from it, runs each request at once on that thread (a
  // worker process's loop). Throws as Run.
  void RunOnEngineThread(const std::function<void()>& work);

  // Called by `work` once its request has started: from then on until the
  // request ends, StopScripts and CloseScripts ask it to stop. The engine's
  // signal handlers, in place by then, stay for the thread's later requests
  // rather than being put in place again at each start.
  void ArmStop();

  // Asks every script running or waiting now to stop through the engine's
  // own time-out (the script ends with the engine's "Maximum execution
  // time" error; a wait in a system call, such as sleep(), is cut short),
  // and returns at once. Requests that come later run as usual.
  // With `ended_grace` not 0 the stop ends a grace of that many seconds
  // (a profile switch's, told to a worker process), and the script's error
  // says so instead: "Grace of N seconds after the profile switch
  // exceeded".
  void StopScripts(int ended_grace = 0);
  // For a profile switch: the scripts running or waiting now may run on
  // for `grace`; those still running then are stopped as StopScripts
  // stops them, their error naming the grace. Returns at once.
  void StopScriptsAfter(std::chrono::seconds grace);
  // For the program's exit: refuses every request not started yet, asks
  // the running scripts to stop, then again every kStopRepeat while one
  // runs (its shutdown functions run after the first stop), until none
  // runs or `deadline`. False when a script still runs then: its thread
  // cannot be made to return, and the engine must not be shut down.
  bool CloseScripts(std::chrono::steady_clock::time_point deadline);

  // Every setting the started engine knows (php.ini's names), with where
  // it may be changed: the engine's PHP_INI_USER, PHP_INI_PERDIR and
  // PHP_INI_SYSTEM bits. Read on the calling thread, where no request runs:
  // right after Start, on the thread that started the engine.
  std::unordered_map<std::string, int> SettingModes() const;
  // The started engine's PHP_VERSION; the same rule.
  std::string Version() const;

  // The engine's interrupt hook that was set before this program's (an
  // extension's), called after it.
  void (*PreviousInterruptHook() const)(_zend_execute_data*) { return previous_interrupt_; }

  // The number of engine threads; 0 while inactive. On the thread-safe
  // build, the scripts the engine runs at once for callers that hand them
  // over, the processors; callers with large stacks run theirs beside them.
  std::size_t ThreadCount() const;

  // The calling engine thread's SAPI globals, through the engine's own
  // accessor on the thread-safe build; null before a load.
  _sapi_globals_struct* ThreadSapiGlobals() const;

  // The watch on the scripts the opcode cache holds, made by the start-up
  // (php/script_watch.h); null while the engine is not started, or where
  // the engine lacks it. Requests call it; only Start and Stop change it.
  ScriptWatch* Watch() const { return script_watch_.get(); }

 private:
  friend class OpcacheStartup;
  friend class ScriptWatch;

  // The per-thread guard: frees its thread's engine context when the
  // thread ends, while the resource manager lives (the engine would keep it
  // until it shuts down).
  class ThreadContextGuard;
  static thread_local ThreadContextGuard thread_context_;

  Engine();
  ~Engine();

  // The calling engine thread's executor globals; null before a load.
  _zend_executor_globals* ThreadExecutorGlobals() const;
  // Frees the calling thread's engine context now (thread-safe build): its
  // next request makes a new one.
  void RetireThreadContext() EXCLUDES(contexts_mutex_);
  void StartSteps(_sapi_module_struct& module, _zend_module_entry& entry) REQUIRES(state_mutex_);
  void StartThreadsLocked() REQUIRES(state_mutex_);
  void Unwind() REQUIRES(state_mutex_);

  // Guards handle_ and the look-up into entry_points_. Once loaded, the
  // entry points are only read.
  mutable platform::Mutex library_mutex_;
  void* handle_ GUARDED_BY(library_mutex_) = nullptr;  // never closed
  const std::unique_ptr<EngineEntryPoints> entry_points_;

  // Guards starting and stopping: stop_steps_, and the writes of active_
  // and threads_.
  platform::Mutex state_mutex_;
  // What undoes each start-up step done, in the order they were done.
  std::vector<std::function<void()>> stop_steps_ GUARDED_BY(state_mutex_);
  std::atomic<bool> active_{false};
  // Set by Start, before any request runs; read by the interrupt hook.
  void (*previous_interrupt_)(_zend_execute_data*) = nullptr;
  // Guards the end of thread contexts: a thread frees its own while the
  // resource manager lives, never while it shuts down.
  platform::Mutex contexts_mutex_;
  // Whether threads' engine contexts may still be used; cleared, under
  // contexts_mutex_, before the resource manager shuts down.
  std::atomic<bool> thread_contexts_alive_{false};
  // Read by connection threads through Run: created by Start, before any
  // listener serving scripts starts, and destroyed by Stop, after they have
  // stopped.
  std::unique_ptr<EngineThreads> threads_;
  // While Start runs the engine's module start-up, on that thread: the
  // hooks the engine's callbacks reach.
  OpcacheStartup* opcache_startup_ = nullptr;
  // Made by OpcacheStartup during the module start-up, hooked once the
  // start-up is done, gone at Stop.
  std::unique_ptr<ScriptWatch> script_watch_;
};

// The entry points of the process's engine library.
inline const EngineEntryPoints& EntryPoints() { return Engine::Process().EntryPoints(); }

}  // namespace larkspire::php
