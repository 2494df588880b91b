#pragma once
// The PHP runner component: embeds the PHP engine, loaded at run time, and
// runs one script per HTTP request.

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "handler/script_runner.h"
#include "http/connection.h"
#include "http/server.h"
#include "http/request.h"
#include "http/response.h"
#include "http/reverse_lookup_cache.h"
#include "php/engine.h"

namespace larkspire::php {

// The library loaded when nothing else is named: found through the loader's
// standard search.
inline constexpr const char* kDefaultEngineLibrary = "libphp.so";
inline constexpr const char* kDefaultServerAdmin = "webmaster@localhost";

// What a component is told about another one.
enum class TOperation { kOpInsert, kOpRemove };

class Gateway : public handler::ScriptRunner {
 public:
  // `designing`: the component is only being edited; neither Loaded nor
  // the destructor touches the engine.
  explicit Gateway(bool designing = false);
  ~Gateway() override;
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Called once the owner has set the properties: loads the library when
  // none is loaded, prepares the records and starts the engine. A failure
  // only leaves Active false.
  virtual void Loaded();
  // A removal of the component in Server clears Server.
  virtual void Notification(const http::Server* component, TOperation operation);

  virtual void PrepareModule();
  // Throws "PHP engine already active" when it is; otherwise any failure
  // is dropped and leaves Active false.
  virtual void StartEngine();
  // Shuts the engine down when active; Active is cleared whatever
  // happens, and an error goes on to the caller.
  virtual void StopEngine();
  // For the program's exit, before the listeners stop: every running script
  // is asked to stop (it ends with the engine's time-out error) and no
  // other starts.
  void StopScripts();
  void Run(const std::string& file_path, http::Connection& connection,
                     http::Request& request,
                     http::Response& response, const std::string& document_root,
                     const std::string& document, const handler::ScriptUrl& url) override;

  bool Active() const override { return engine_active_; }
  // True when the loaded engine library is the thread-safe build.
  static bool EngineThreadSafe();
  bool Designing() const { return designing_; }

  // The server whose requests the runner serves; not owned. Run
  // does nothing while it is none.
  http::Server* Server() const { return server_; }
  void SetServer(http::Server* server);

  // Reported to scripts as SERVER_ADMIN.
  std::string server_admin = kDefaultServerAdmin;
  // Overrides where the engine finds its php.ini (a file or a folder);
  // empty: the engine's own search. Read by PrepareModule.
  std::string ini_path;
  // The engine library Loaded and StartEngine load when none is loaded.
  std::string library_name = kDefaultEngineLibrary;

  // The engine's records, held here for the engine's whole life.
  _sapi_module_struct& SapiModule();
  _zend_module_entry& ModuleEntry();

 private:
  bool designing_;
  // The process's engine; this runner started it while engine_active_.
  Engine& engine_;
  std::atomic<bool> engine_active_{false};
  // Read by connection threads: set before the listener serving scripts
  // starts and cleared after it has stopped, never while it runs.
  http::Server* server_ = nullptr;
  // REMOTE_HOST of recent peers.
  http::ReverseLookupCache remote_hosts_;
  // Storage of the two records (sizes and alignment checked against the
  // engine's headers where they are used).
  alignas(8) std::array<std::byte, 280> sapi_module_storage_{};
  alignas(8) std::array<std::byte, 168> module_entry_storage_{};
};

}  // namespace larkspire::php
