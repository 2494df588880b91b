#pragma once
// The PHP gateway: embeds the PHP engine, loaded at run time, and runs one
// script per HTTP request.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "handler/script_runner.h"
#include "http/connection.h"
#include "http/request.h"
#include "http/response.h"
#include "http/reverse_lookup_cache.h"
#include "http/server.h"
#include "php/script_job.h"
#include "php/served_site.h"
#include "php/worker_pool.h"
#include "php/zygote.h"
#include "platform/mutex.h"
#include "platform/published_string.h"

namespace larkspire::php {

class Engine;

// The worker processes kept when nothing says how many: one per processor
// the program may run on, within these bounds.
inline constexpr std::size_t kMinDefaultWorkers = 2;
inline constexpr std::size_t kMaxDefaultWorkers = 8;
std::size_t DefaultWorkerCount();

// The library loaded when nothing else is named: found through the loader's
// standard search.
inline constexpr const char* kDefaultEngineLibrary = "libphp.so";
inline constexpr const char* kDefaultServerAdmin = "webmaster@localhost";
// How long the scripts running at a profile switch may go on (nginx lets
// a reload's requests finish; php-fpm's process_control_timeout).
inline constexpr std::chrono::seconds kSwitchGrace{30};

// Worker processes serving one site beside a server (Gateway::ServeBeside):
// while this lives, as many are kept as the gateway is asked for; once it
// goes, they end as the server's listening sockets stop listening, and
// what they still give back goes to the server until ForgetServer (a
// server that outlives them, as the program's, needs none).
class SiteWorkers {
 public:
  SiteWorkers() = default;
  SiteWorkers(std::weak_ptr<WorkerPool> pool, std::uint32_t generation)
      : pool_(std::move(pool)), generation_(generation) {}
  ~SiteWorkers();
  SiteWorkers(SiteWorkers&& other) noexcept;
  SiteWorkers& operator=(SiteWorkers&& other) noexcept;

  // The server they serve beside is going (after it stopped): what the
  // workers still give back is dropped. Also when this goes.
  void ForgetServer();

 private:
  void Release();
  // The gateway's pool, which may stop (and go) first.
  std::weak_ptr<WorkerPool> pool_;
  std::uint32_t generation_ = 0;
};

class Gateway : public handler::ScriptRunner {
 public:
  // `server_software` is reported to scripts as SERVER_SOFTWARE: the text
  // the HTTP server sends as its name.
  explicit Gateway(std::string server_software);
  // Stops the engine when this gateway started it.
  ~Gateway() override;
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Gives the gateway the zygote forked at the program's start: an engine
  // without thread safety then runs its scripts in worker processes
  // (php/zygote.h); without one every engine runs in this process. Before
  // Start.
  void UseZygote(std::unique_ptr<Zygote> zygote);

  // Loads library_name when no engine library is loaded, fills the
  // engine's records from the settings below and starts the engine.
  // Throws "PHP engine already active" when this gateway has started it;
  // any other failure leaves Active false (scripts are then answered 503)
  // and says why in InactiveReason. A library that lacks an entry point is
  // not kept, and its failure is written to standard error as "larkspire:
  // PHP engine <library> lacks <entry point>". With a zygote, the engine
  // without thread safety starts there and worker_count workers are forked.
  // `with_engine_threads` false leaves the engine's threads unmade (the
  // zygote's own start: it forks from one thread).
  void Start(bool with_engine_threads = true);
  // Shuts the engine down when this gateway started it; Active is cleared
  // whatever happens, and an error goes on to the caller.
  void Stop();
  // For a profile switch: every script running or waiting now is asked to
  // stop (it ends with the engine's time-out error, and its request is
  // answered), and the call returns at once; later requests run as usual.
  // In worker processes: SIGTERM to each busy worker, SIGKILL to one still
  // running 5 s later (its request answers 502), and new workers.
  void StopScripts();
  // For a profile switch: every script running or waiting now may run on
  // for `grace` and is answered as usual; one still running then is
  // stopped as StopScripts stops it, its error naming the grace ("Grace of
  // N seconds after the profile switch exceeded"). A script's own time
  // limit, when shorter, ends it first. Returns at once; later requests
  // run as usual.
  void LetScriptsFinish(std::chrono::seconds grace);
  // For the program's exit, before the listeners stop: no other script
  // starts, and the running ones are asked to stop until they have ended
  // or `deadline` has come; false when one still runs then (an engine
  // thread cannot be made to return: the program must then end without
  // shutting the engine down). Workers still running at the deadline are
  // killed: with them the answer is always true.
  bool CloseScripts(std::chrono::steady_clock::time_point deadline);
  // With worker processes, when `lines` (as start_settings) differ from
  // the settings the engine started with: the engine is started anew with
  // them in a zygote of its own (WorkerPool::Restart), whose workers serve
  // the sites served from then on (ServeBeside); those served before keep
  // their workers until they end. Throws why it did not start (the engine
  // runs on as before). Nothing without workers or while PHP is off: an
  // engine in this process takes its start-up settings once only. On the
  // thread that calls Start.
  void UseStartSettings(const std::string& lines);
  // The number of worker processes kept (1 or more); with no workers in use
  // it only counts from Start.
  void SetWorkerCount(std::size_t count);
  // Scripts that may run at once: the workers, or the engine's threads;
  // 0 while inactive.
  std::size_t ScriptsAtOnce() const;
  // Scripts run in worker processes.
  bool InWorkers() const { return pool_ != nullptr; }
  // When a worker is replaced after a request; from the next request on.
  void SetWorkerLimits(WorkerLimits limits);
  // With worker processes: they serve `site` from now on beside `server`
  // (active), accepting on its listening sockets with its settings, and
  // give back to it what they leave to the program (heads to finish
  // reading, the request log's lines); the workers of the site before end
  // once they have served what they hold. Nothing without workers.
  // The gateway must outlive the result.
  [[nodiscard]] SiteWorkers ServeBeside(http::Server& server, ServedSite site);
  // With worker processes: whether the program's own listener takes
  // connections now (every worker is held up), and the eventfd that turns
  // readable when that may have become true; -1 without workers.
  bool ProgramAccepts() const;
  int ProgramAcceptsWakes() const;
  // The stack a connection thread needs so that the engine runs a script
  // on it (the thread-safe engine in this process); 0 when scripts never
  // run on connection threads.
  std::size_t ConnectionThreadStackBytes() const;
  // What every site's workers still give back is dropped from now on: the
  // server they served beside is going (the program's exit).
  void ForgetServers();
  // The gate of the program's listener beside the workers (open whenever
  // there are none), for Server::accept_gate before it activates.
  http::AcceptGate ProgramGate() const;
  // The workers' process ids (empty without workers).
  std::vector<pid_t> WorkerPids() const;
  // Throws "PHP engine not active" unless this gateway has started the
  // engine. A request whose client has gone (closed or reset) by the time
  // its script would start is not run: the response is marked abandoned.
  void Run(const handler::ScriptCall& call, http::Connection& connection, http::Request& request,
           http::Response& response) override;

  // False too once the worker processes can no longer be started (their
  // parent process has ended).
  bool Active() const override;
  // "<library> not found", "<library> lacks <entry point>", "start-up of
  // <library> failed: <what failed>"; "not started" before Start.
  std::string InactiveReason() const override;
  // Which engine serves scripts, for the start line: "PHP 8.2.28, one
  // script at a time", "PHP 8.2.28 thread-safe, 4 scripts at once", or
  // "PHP off: <reason>"; followed by ", edits found by checking each file
  // at each request (<reason>)" where the watch on the cached scripts
  // could not be made. On the thread that calls Start.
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
  // Runs the script here, in this process (the path without workers, and
  // the worker's own), with the remote host already looked up.
  void RunHere(const ScriptJob& job, http::Connection& connection, http::Request& request,
               http::Response& response);
  const std::string& ServerSoftware() const { return server_software_; }
  // In a worker process: `script_starts` is called with the script's path
  // right before each script runs here, `answer_begins` when a script's
  // answer begins to go out while it runs (its first flush).
  void SetWorkerHooks(std::function<void(const std::string& script)> script_starts,
                      std::function<void()> answer_begins);
  // Why the engine refused the setting `name` with `value` when Start
  // checked checked_settings (php/setting_check.h); none when it took it,
  // or when it was not among them.
  std::optional<std::string> RefusalOf(const std::string& name, const std::string& value) const;
  // For the zygote's answer to StartInWorkers: the engine's version, the
  // modes of its settings and its refusals (fields "engine_version",
  // "setting_mode", "setting_refusal").
  void DescribeEngine(platform::FieldRecord& answer) const;

  // The settings, read by Start (and server_admin by each request).
  // Reported to scripts as SERVER_ADMIN.
  std::string server_admin = kDefaultServerAdmin;
  // Overrides where the engine finds its php.ini (a file or a folder);
  // empty: the engine's own search.
  std::string ini_path;
  // The engine library Start loads when none is loaded.
  std::string library_name = kDefaultEngineLibrary;
  // Settings the engine reads at Start after its php.ini, as php.ini lines
  // ("name=value", one a line), as PHP's command line takes "-d"; those
  // the engine in the workers runs with (UseStartSettings).
  std::string start_settings;
  // Settings Start checks once the engine has started, as php.ini lines:
  // every profile's, so that one the engine refuses is named when its
  // profile is applied (RefusalOf). The engine's own messages about
  // start settings it refused are then not written.
  std::string checked_settings;
  // The workers Start makes (SetWorkerCount changes it later).
  std::size_t worker_count = DefaultWorkerCount();
  // Where the worker processes of the sites served from now on write the
  // engine's messages (ServeBeside): the program's standard error, or a
  // pipe the program reads and copies there.
  int worker_error_output = STDERR_FILENO;

 private:
  // The engine's two records (gateway.cpp), held for the engine's whole
  // life.
  struct Records;

  void FillRecords();
  // Why this process's engine finds edits by checking each file; empty
  // while the watch holds or php.ini decides.
  std::string WatchFallback() const;
  // What the zygote is sent to start the engine with `settings_lines`.
  platform::FieldRecord ZygoteStartRecord(const std::string& settings_lines) const;
  // Starts the engine in the zygote; false when it runs here instead.
  bool StartInWorkers();

  const std::string server_software_;
  // The process's engine; this gateway started it while engine_active_.
  Engine& engine_;
  std::atomic<bool> engine_active_{false};
  // What Start read of the started engine; written and read on the thread
  // that calls Start (the main thread).
  std::unordered_map<std::string, int> setting_modes_;
  std::string engine_version_;
  // "name=value" of each setting the engine refused, with its reason.
  std::unordered_map<std::string, std::string> setting_refusals_;
  // What the zygote said of the watch on the cached scripts: why edits
  // are found by checking each file; empty while the watch holds.
  std::string workers_watch_fallback_;
  // Why the engine is not active (written by Start, read by requests).
  platform::PublishedString inactive_reason_{"not started"};
  // REMOTE_HOST of recent peers.
  http::ReverseLookupCache remote_hosts_;
  const std::unique_ptr<Records> records_;
  // The worker process's hooks (SetWorkerHooks); empty elsewhere.
  std::function<void(const std::string&)> script_starts_;
  std::function<void()> answer_begins_;
  // The zygote until Start hands it to the pool; the pool while scripts
  // run in workers (set by Start, cleared by Stop, on the main thread,
  // while no request runs).
  std::unique_ptr<Zygote> zygote_;
  std::shared_ptr<WorkerPool> pool_;
  // The limits until the pool exists.
  WorkerLimits worker_limits_;
};

}  // namespace larkspire::php
