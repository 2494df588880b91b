#pragma once
// The watch on the scripts the opcode cache holds: an edit shows at the
// next request without opcache checking each file's time at each request.
//
// Every file the engine compiles in this process (zend_compile_file, which
// opcache's own hook serves, a cached script included or not) has its
// folder watched (inotify) once; before each script, the events that came
// are read and exactly the cached scripts that changed are invalidated
// (opcache_invalidate); a folder renamed, moved or deleted, an overflow of
// the events, or an event of a folder no one here knows resets the cache
// (opcache_reset). Opcache then runs with opcache.validate_timestamps=0.
//
// With worker processes the watch is made in the zygote at the engine's
// start and its workers share it (the inotify instance, a page with its
// lock, and a journal of which watch is which folder), as they share the
// cache: whichever worker starts a request next reads what came and
// invalidates in the shared cache, under the lock, so that no request
// starts between the change and its invalidation. The program's own
// process (the thread-safe engine) has one watch for its threads.
//
// Where the watch cannot be made (no inotify instance left, a folder on a
// network file system, the watches' limit reached) opcache checks each
// file at each request as before (validate_timestamps=1,
// revalidate_freq=0), from the start or from the failure on. php.ini, the
// start-up settings and a profile's own opcache.validate_timestamps or
// opcache.revalidate_freq win: the watch is then not made (or, for a
// profile's, not read by its requests).

#include <memory>
#include <string>
#include <string_view>

#include "php/engine_api.h"

namespace larkspire::php {

struct EngineEntryPoints;

// The test-only switch that keeps the watch from being made, as if
// inotify had none left: "LARKSPIRE_SCRIPT_WATCH=off" in the environment
// of the engine's start-up.
inline constexpr const char* kScriptWatchVariable = "LARKSPIRE_SCRIPT_WATCH";

class ScriptWatch {
 public:
  // At the engine's module start-up, with php.ini and the start-up
  // settings read into `configuration` and before opcache starts: decides
  // how edits are seen and gives opcache's two settings where they are
  // not set.
  ScriptWatch(const EngineEntryPoints& e, HashTable* configuration);
  ~ScriptWatch();
  ScriptWatch(const ScriptWatch&) = delete;
  ScriptWatch& operator=(const ScriptWatch&) = delete;

  // Once the engine has started (opcache's hook is in place): hooks the
  // compile of each file while the watch is used; Unhook gives it back.
  void Hook();
  void Unhook();

  // Before a request's start-up: the settings of the check at each
  // request while the watch does not hold, or when the request's own
  // settings (`request_lines`, php.ini lines) name one of opcache's two.
  void BeforeRequest(std::string_view request_lines);
  // After its start-up, before its script: what changed is invalidated.
  void BeforeScript(std::string_view request_lines);

  // Why edits are seen by checking each file at each request; empty when
  // the watch holds, or where php.ini decides.
  std::string FallbackReason() const;

 private:
  struct Shared;
  struct Local;
  static zend_op_array* Compile(zend_file_handle* file_handle, int type) noexcept;
  void Noted(const char* path, std::size_t length);
  // Under the shared lock, in a request.
  void Invalidate(const std::string& path);
  void Reset();
  void Fail(const std::string& reason);
  bool OwnedByRequest(std::string_view request_lines) const;

  const EngineEntryPoints& e_;
  std::string start_fallback_;  // why the watch was not made at start
  bool used_ = false;           // opcache's two settings are ours
  std::unique_ptr<Shared, void (*)(Shared*)> shared_;
  std::unique_ptr<Local> local_;
  zend_op_array* (*previous_compile_)(zend_file_handle*, int) = nullptr;
};

}  // namespace larkspire::php
