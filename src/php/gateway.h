#pragma once
// The PHP gateway: embeds the PHP engine, loaded at run time, and runs one
// script per HTTP request.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>

#include "handler/script_runner.h"
#include "http/connection.h"
#include "http/request.h"
#include "http/response.h"
#include "http/reverse_lookup_cache.h"
#include "platform/published_string.h"

namespace larkspire::php {

class Engine;

// The library loaded when nothing else is named: found through the loader's
// standard search.
inline constexpr const char* kDefaultEngineLibrary = "libphp.so";
inline constexpr const char* kDefaultServerAdmin = "webmaster@localhost";

class Gateway : public handler::ScriptRunner {
 public:
  // `server_software` is reported to scripts as SERVER_SOFTWARE: the text
  // the HTTP server sends as its name.
  explicit Gateway(std::string server_software);
  // Stops the engine when this gateway started it.
  ~Gateway() override;
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Loads library_name when no engine library is loaded, fills the
  // engine's records from the settings below and starts the engine.
  // Throws "PHP engine already active" when this gateway has started it;
  // any other failure leaves Active false (scripts are then answered 503)
  // and says why in InactiveReason. A library that lacks an entry point is
  // not kept, and its failure is written to standard error as "larkspire:
  // PHP engine <library> lacks <entry point>".
  void Start();
  // Shuts the engine down when this gateway started it; Active is cleared
  // whatever happens, and an error goes on to the caller.
  void Stop();
  // For a profile switch: every script running or waiting now is asked to
  // stop (it ends with the engine's time-out error, and its request is
  // answered), and the call returns at once; later requests run as usual.
  void StopScripts();
  // For the program's exit, before the listeners stop: no other script
  // starts, and the running ones are asked to stop until they have ended
  // or `deadline` has come; false when one still runs then (an engine
  // thread cannot be made to return: the program must then end without
  // shutting the engine down).
  bool CloseScripts(std::chrono::steady_clock::time_point deadline);
  // Throws "PHP engine not active" unless this gateway has started the
  // engine.
  void Run(const std::string& file_path, http::Connection& connection, http::Request& request,
           http::Response& response, const std::string& document_root, const std::string& document,
           const handler::ScriptUrl& url, const std::string& php_settings) override;

  bool Active() const override { return engine_active_; }
  // "<library> not found", "<library> lacks <entry point>", "start-up of
  // <library> failed: <what failed>"; "not started" before Start.
  std::string InactiveReason() const override;
  // Which engine serves scripts, for the start line: "PHP 8.2.28, one
  // script at a time", "PHP 8.2.28 thread-safe, 4 scripts at once", or
  // "PHP off: <reason>". On the thread that calls Start.
  std::string Summary() const;

  // Where a setting of the engine may be given for a site's requests.
  enum class SettingScope {
    kUnknown,     // the engine has no such setting (or is not active)
    kPerRequest,  // per directory or by the script (PHP_INI_PERDIR, PHP_INI_USER)
    kStartOnly,   // only at the engine's start (PHP_INI_SYSTEM)
  };
  // What the engine said of `name` when Start started it. On the thread
  // that calls Start.
  SettingScope ScopeOf(const std::string& name) const;
  // The version of the engine Start started (PHP_VERSION); empty while
  // none is.
  const std::string& EngineVersion() const { return engine_version_; }
  // The loaded engine library is the thread-safe build.
  bool EngineThreadSafe() const;

  // The settings, read by Start (and server_admin by each request).
  // Reported to scripts as SERVER_ADMIN.
  std::string server_admin = kDefaultServerAdmin;
  // Overrides where the engine finds its php.ini (a file or a folder);
  // empty: the engine's own search.
  std::string ini_path;
  // The engine library Start loads when none is loaded.
  std::string library_name = kDefaultEngineLibrary;
  // Settings the engine reads at Start after its php.ini, as php.ini lines
  // ("name=value", one a line), as PHP's command line takes "-d".
  std::string start_settings;

 private:
  // The engine's two records (gateway.cpp), held for the engine's whole
  // life.
  struct Records;

  void FillRecords();

  const std::string server_software_;
  // The process's engine; this gateway started it while engine_active_.
  Engine& engine_;
  std::atomic<bool> engine_active_{false};
  // What Start read of the started engine; written and read on the thread
  // that calls Start (the main thread).
  std::unordered_map<std::string, int> setting_modes_;
  std::string engine_version_;
  // Why the engine is not active (written by Start, read by requests).
  platform::PublishedString inactive_reason_{"not started"};
  // REMOTE_HOST of recent peers.
  http::ReverseLookupCache remote_hosts_;
  const std::unique_ptr<Records> records_;
};

}  // namespace larkspire::php
