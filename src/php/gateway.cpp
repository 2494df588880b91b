#include "php/gateway.h"

#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "handler/document_root.h"
#include "php/engine.h"
#include "php/engine_api.h"
#include "php/engine_binding.h"
#include "php/module_functions.h"
#include "php/overflow_guard.h"
#include "php/sapi_callbacks.h"
#include "php/script_output.h"
#include "php/script_request.h"
#include "php/script_watch.h"
#include "php/server_variables.h"
#include "php/setting_check.h"
#include "php/worker_pool.h"
#include "platform/error_output.h"
#include "platform/text.h"
#include "platform/usable_cpus.h"

namespace larkspire::php {

struct Gateway::Records {
  sapi_module_struct sapi_module{};
  zend_module_entry module_entry{};
  // The php.ini override the SAPI record points into.
  std::string ini_path;
  // The start settings the SAPI record points into.
  std::string ini_entries;
};

namespace {

// The build id the engine expects of a module: the headers' id, with the
// thread-safety mark of the build that is actually loaded.
constexpr const char kBuildIdThreadSafe[] =
    "API" ZEND_TOSTR(ZEND_MODULE_API_NO) ",TS" ZEND_BUILD_DEBUG ZEND_BUILD_SYSTEM ZEND_BUILD_EXTRA;
constexpr const char kBuildIdNotThreadSafe[] =
    "API" ZEND_TOSTR(ZEND_MODULE_API_NO) ",NTS" ZEND_BUILD_DEBUG ZEND_BUILD_SYSTEM ZEND_BUILD_EXTRA;

// A copy of `text` in the engine's request memory.
char* EngineCopy(const std::string& text) {
  // In parentheses: the engine's headers make emalloc a macro.
  char* copy = static_cast<char*>((EntryPoints().emalloc)(text.size() + 1));
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// Keeps server_context pointing at the block while the engine runs.
class ScriptRequestBinding {
 public:
  ScriptRequestBinding(sapi_globals_struct& globals, ScriptRequest& block) : globals_(globals) {
    globals_.server_context = &block;
  }
  ~ScriptRequestBinding() { globals_.server_context = nullptr; }
  ScriptRequestBinding(const ScriptRequestBinding&) = delete;
  ScriptRequestBinding& operator=(const ScriptRequestBinding&) = delete;

 private:
  sapi_globals_struct& globals_;
};

void FillRequestInfo(sapi_globals_struct& globals, ScriptRequest& block) {
  http::Request& request = *block.request;
  sapi_request_info& info = globals.request_info;
  info.request_method = request.method.c_str();
  // The URL's query only: a form body reaches the engine as POST data, and
  // joined to the query it would put form fields (passwords) into $_GET.
  info.query_string = request.query.data();
  info.path_translated = block.path_translated.data();
  info.request_uri = request.path.data();
  info.content_type = request.content_type.c_str();
  info.content_length = static_cast<zend_long>(request.content_length);
  globals.sapi_headers.http_response_code = 200;
  // PHP_AUTH_USER and PHP_AUTH_PW only for Basic credentials, and
  // PHP_AUTH_DIGEST for Digest ones, as php -S and Apache give them: a
  // framework that finds them takes the request as one that logs in. The
  // engine frees them at the request's end.
  info.auth_user = nullptr;
  info.auth_password = nullptr;
  info.auth_digest = nullptr;
  switch (AuthSchemeOf(request)) {
    case AuthScheme::kBasic:
      info.auth_user = EngineCopy(request.auth_user);
      info.auth_password = EngineCopy(request.auth_password);
      break;
    case AuthScheme::kDigest: info.auth_digest = EngineCopy(DigestCredentials(request)); break;
    case AuthScheme::kNone: break;
  }
}

// A site's settings as the engine's INI parser reads php.ini lines
// (constants and expressions such as E_ALL & ~E_NOTICE evaluated), kept on
// each engine thread while the site gives the same lines: a request then
// sets them without parsing them again.
class ParsedSettings {
 public:
  // Sets each before the request starts (the request's body is read under
  // them) as a per-directory value, as a web server's configuration sets
  // one: a script may still change it. The end of the request restores the
  // engine's own values.
  void Apply(const std::string& lines) {
    if (lines.empty()) return;
    if (lines != lines_) Parse(lines);
    const EngineEntryPoints& e = EntryPoints();
    for (auto& setting : settings_) {
      e.zend_alter_ini_entry_chars(setting.name.Get(), setting.value.data(), setting.value.size(),
                                   ZEND_INI_PERDIR, ZEND_INI_STAGE_ACTIVATE);
    }
  }

 private:
  void Parse(const std::string& lines) {
    settings_.clear();
    lines_.clear();
    std::string text = lines;  // the parser writes into it
    EntryPoints().zend_parse_ini_string(text.data(), true, ZEND_INI_SCANNER_NORMAL, Keep, this);
    lines_ = lines;
  }
  static void Keep(zval* name, zval* value, zval*, int callback_type, void* self) noexcept {
    if (callback_type != ZEND_INI_PARSER_ENTRY || name == nullptr || value == nullptr ||
        Z_TYPE_P(name) != IS_STRING || Z_TYPE_P(value) != IS_STRING) {
      return;
    }
    try {
      static_cast<ParsedSettings*>(self)->settings_.push_back(
          {SettingName(Z_STRVAL_P(name), Z_STRLEN_P(name)),
           std::string(Z_STRVAL_P(value), Z_STRLEN_P(value))});
    } catch (...) {
      // No memory: the setting is left out.
    }
  }

  // A setting's name as the engine's own string, in memory of ours (the
  // engine's allocator is not linked): the engine only looks it up.
  class SettingName {
   public:
    SettingName(const char* text, std::size_t length)
        : storage_((_ZSTR_STRUCT_SIZE(length) + sizeof(std::uint64_t) - 1) /
                   sizeof(std::uint64_t)) {
      zend_string* name = Get();
      GC_SET_REFCOUNT(name, 1);
      GC_TYPE_INFO(name) = GC_STRING | (IS_STR_PERSISTENT << GC_FLAGS_SHIFT);
      ZSTR_H(name) = 0;
      ZSTR_LEN(name) = length;
      std::memcpy(ZSTR_VAL(name), text, length);
      ZSTR_VAL(name)[length] = '\0';
    }
    zend_string* Get() { return reinterpret_cast<zend_string*>(storage_.data()); }

   private:
    std::vector<std::uint64_t> storage_;
  };
  struct Setting {
    SettingName name;
    std::string value;
  };

  std::string lines_;
  std::vector<Setting> settings_;
};

thread_local ParsedSettings parsed_settings;

// Request start-up, the script, request shutdown.
void RunRequest(sapi_globals_struct& globals, ScriptRequest& block, const std::string& file_path) {
  const EngineEntryPoints& e = EntryPoints();
  FillRequestInfo(globals, block);
  ScriptWatch* const watch = Engine::Process().Watch();
  if (watch != nullptr) watch->BeforeRequest(block.php_settings);
  parsed_settings.Apply(block.php_settings);
  if (e.php_request_startup() == SUCCESS) {
    Engine::Process().ArmStop();
    // An edit made before this request shows in it.
    if (watch != nullptr) watch->BeforeScript(block.php_settings);
    // The engine would drop a HEAD request's output once the headers are
    // out, leaving an empty body to measure. The script runs as for GET
    // instead, and the server sends its header with the body's true
    // length and leaves the body out.
    globals.request_info.headers_only = false;
    zend_file_handle handle;
    e.zend_stream_init_filename(&handle, file_path.c_str());
    e.php_execute_script(&handle);
    e.zend_destroy_file_handle(&handle);
    // A stack overflow the script was sent out of opened the thread's
    // guard; closed again here, where no frame is in it, for the shutdown.
    ArmOverflowGuard();
  }
  e.php_request_shutdown(nullptr);
}

// What the loader's failure says to a user: "<library> not found" when
// there is no such file, else the loader's own text.
std::string LoadFailureReason(const std::string& library, const std::string& loader_text) {
  if (loader_text.empty() ||
      loader_text.starts_with(library + ": cannot open shared object file")) {
    return library + " not found";
  }
  return library + " could not be loaded: " + loader_text;
}

}  // namespace

std::size_t DefaultWorkerCount() {
  return std::clamp(platform::UsableCpus(), kMinDefaultWorkers, kMaxDefaultWorkers);
}

Gateway::Gateway(std::string server_software)
    : server_software_(std::move(server_software)),
      engine_(Engine::Process()),
      records_(std::make_unique<Records>()) {}

Gateway::~Gateway() {
  try {
    Stop();
  } catch (...) {
    // Nothing can be done about a failing engine shutdown at this point.
  }
}

void Gateway::UseZygote(std::unique_ptr<Zygote> zygote) { zygote_ = std::move(zygote); }

void Gateway::Start(bool with_engine_threads) {
  if (engine_active_) throw std::runtime_error("PHP engine already active");
  if (zygote_ && StartInWorkers()) return;
  try {
    // No such library: PHP stays off, as on a system without it.
    std::string failure;
    if (!engine_.LoadLibrary(library_name, &failure)) {
      inactive_reason_.Store(LoadFailureReason(library_name, failure));
      return;
    }
  } catch (const std::exception& error) {
    platform::WriteErrorLine("larkspire: " + platform::SingleLine(error.what()));
    constexpr std::string_view kPrefix = "PHP engine ";
    std::string_view reason = error.what();
    if (reason.starts_with(kPrefix)) reason.remove_prefix(kPrefix.size());
    inactive_reason_.Store(std::string(reason));
    return;
  }
  FillRecords();
  try {
    HeldEngineMessages start_messages;
    engine_.Start(records_->sapi_module, records_->module_entry, with_engine_threads);
    engine_active_ = true;
    setting_modes_ = engine_.SettingModes();
    engine_version_ = engine_.Version();
    inactive_reason_.Store({});
    // Before any request runs: the check changes the engine's settings.
    for (SettingRefusal& refusal : CheckSettings(checked_settings, setting_modes_)) {
      for (const std::string& message : refusal.messages) start_messages.Forget(message);
      setting_refusals_[refusal.name + "=" + refusal.value] = std::move(refusal.reason);
    }
  } catch (const std::exception& error) {
    // The engine has undone whatever part of its start-up was done.
    inactive_reason_.Store("start-up of " + library_name + " failed: " + error.what());
  } catch (...) {
    inactive_reason_.Store("start-up of " + library_name + " failed");
  }
}

bool Gateway::Active() const {
  if (!engine_active_) return false;
  return !pool_ || pool_->Alive();
}

std::string Gateway::InactiveReason() const {
  std::string reason;
  if (engine_active_ && pool_ && !pool_->Alive(&reason)) return reason;
  if (engine_active_) return {};
  return *inactive_reason_.Load();
}

std::string Gateway::Summary() const {
  if (!Active()) return "PHP off: " + InactiveReason();
  std::string text = "PHP";
  if (!engine_version_.empty()) text += " " + engine_version_;
  if (InWorkers()) {
    const std::size_t count = ScriptsAtOnce();
    if (count == 1) {
      text += ", one script at a time";
    } else {
      text += ", " + std::to_string(count) + " scripts at once in worker processes";
    }
  } else if (!engine_.ThreadSafe()) {
    text += ", one script at a time";
  } else {
    text += " thread-safe, " + std::to_string(engine_.ThreadCount()) + " scripts at once";
  }
  const std::string fallback = InWorkers() ? workers_watch_fallback_ : WatchFallback();
  if (!fallback.empty())
    text += ", edits found by checking each file at each request (" + fallback + ")";
  return text;
}

std::string Gateway::WatchFallback() const {
  const ScriptWatch* watch = engine_.Watch();
  return watch != nullptr ? watch->FallbackReason() : std::string();
}

platform::FieldRecord Gateway::ZygoteStartRecord(const std::string& settings_lines) const {
  platform::FieldRecord settings;
  settings.Add("library", library_name);
  settings.Add("ini_path", ini_path);
  settings.Add("server_admin", server_admin);
  settings.Add("server_software", server_software_);
  settings.Add("start_settings", settings_lines);
  settings.Add("checked_settings", checked_settings);
  return settings;
}

void Gateway::UseStartSettings(const std::string& lines) {
  if (!pool_ || !engine_active_ || lines == start_settings || !pool_->Alive()) return;
  const platform::FieldRecord answer = pool_->Restart(ZygoteStartRecord(lines));
  start_settings = lines;
  workers_watch_fallback_ = answer.Text("watch_fallback");
}

bool Gateway::StartInWorkers() {
  const platform::FieldRecord settings = ZygoteStartRecord(start_settings);
  Zygote::Outcome outcome = Zygote::Outcome::kInProcess;
  platform::FieldRecord answer;
  try {
    outcome = zygote_->StartEngine(settings, answer);
  } catch (const std::exception& error) {
    platform::WriteErrorLine("larkspire: " + platform::SingleLine(error.what()));
  }
  if (outcome == Zygote::Outcome::kWorkers) {
    // What the engine told the zygote of itself, as Start here would learn it.
    engine_version_ = answer.Text("engine_version");
    workers_watch_fallback_ = answer.Text("watch_fallback");
    for (std::string_view setting : answer.All("setting_mode")) {
      const std::size_t blank = setting.find(' ');
      if (blank == std::string_view::npos) continue;
      setting_modes_[std::string(setting.substr(blank + 1))] =
          std::atoi(std::string(setting.substr(0, blank)).c_str());
    }
    for (std::string_view refusal : answer.All("setting_refusal")) {
      const std::size_t end = refusal.find('\n');
      if (end == std::string_view::npos) continue;
      setting_refusals_[std::string(refusal.substr(0, end))] = std::string(refusal.substr(end + 1));
    }
    pool_ = std::make_shared<WorkerPool>(std::move(zygote_), worker_count);
    pool_->SetLimits(worker_limits_);
    engine_active_ = true;
    return true;
  }
  // The zygote has ended: the engine runs here, or not at all.
  zygote_.reset();
  if (outcome != Zygote::Outcome::kFailed) return false;
  inactive_reason_.Store(answer.Text("reason", "start-up of " + library_name + " failed"));
  return true;
}

void Gateway::DescribeEngine(platform::FieldRecord& answer) const {
  answer.Add("engine_version", engine_version_);
  answer.Add("watch_fallback", WatchFallback());
  for (const auto& [name, mode] : setting_modes_) {
    answer.Add("setting_mode", std::to_string(mode) + " " + name);
  }
  // A php.ini line holds no line break; the reason follows the first.
  for (const auto& [setting, reason] : setting_refusals_) {
    answer.Add("setting_refusal", setting + "\n" + reason);
  }
}

std::optional<std::string> Gateway::RefusalOf(const std::string& name,
                                              const std::string& value) const {
  // Keyed as the check reads a line: name and value without their blanks.
  const auto found = setting_refusals_.find(std::string(platform::TrimBlanks(name)) + "=" +
                                            std::string(platform::TrimBlanks(value)));
  if (found == setting_refusals_.end()) return std::nullopt;
  return found->second;
}

void Gateway::FillRecords() {
  const EngineEntryPoints& e = EntryPoints();
  records_->ini_path = ini_path;
  sapi_module_struct& m = records_->sapi_module;
  m.name = const_cast<char*>("php4Indy");
  m.pretty_name = const_cast<char*>("PHP for Indy");
  m.startup = callbacks::Startup;
  m.shutdown = e.php_module_shutdown_wrapper;
  m.activate = nullptr;
  m.deactivate = callbacks::Deactivate;
  m.ub_write = callbacks::UbWrite;
  m.flush = callbacks::Flush;
  m.sapi_error = e.zend_error;
  m.header_handler = callbacks::HeaderHandler;
  m.send_header = callbacks::SendHeader;
  m.read_post = callbacks::ReadPost;
  m.read_cookies = callbacks::ReadCookies;
  m.register_server_variables = callbacks::RegisterServerVariables;
  m.log_message = callbacks::LogMessage;
  m.send_headers = callbacks::SendHeaders;
  // Debian's engine has its include_path built in; the thread-safe one
  // built from the same source gets it as a default.
  m.ini_defaults = engine_.ThreadSafe() ? callbacks::ThreadSafeIniDefaults : nullptr;
  m.php_ini_path_override = records_->ini_path.empty() ? nullptr : records_->ini_path.data();
  m.php_ini_ignore = 0;
  records_->ini_entries = start_settings;
  if (!records_->ini_entries.empty() && records_->ini_entries.back() != '\n') {
    records_->ini_entries += '\n';
  }
  m.ini_entries = records_->ini_entries.empty() ? nullptr : records_->ini_entries.data();

  zend_module_entry& entry = records_->module_entry;
  const bool thread_safe = engine_.ThreadSafe();
  entry.size = sizeof(zend_module_entry);
  entry.zend_api = ZEND_MODULE_API_NO;
  entry.zend_debug = ZEND_DEBUG;
  entry.zts = thread_safe ? 1 : 0;
  entry.name = "idPHPRunner";
  entry.functions = kModuleFunctions;
  entry.module_startup_func = callbacks::ModuleStartup;
  entry.info_func = callbacks::InfoFunc;
  entry.version = "5.0.3";
  entry.build_id = thread_safe ? kBuildIdThreadSafe : kBuildIdNotThreadSafe;
}

void Gateway::Stop() {
  if (!engine_active_) return;
  struct ClearActive {
    std::atomic<bool>& flag;
    ~ClearActive() { flag = false; }
  } clear_active{engine_active_};
  if (pool_) {
    pool_.reset();
    return;
  }
  engine_.Stop();
}

void Gateway::StopScripts() {
  if (pool_) return pool_->InterruptScripts();
  engine_.StopScripts();
}

void Gateway::LetScriptsFinish(std::chrono::seconds grace) {
  if (pool_) return pool_->LetScriptsFinish(grace);
  engine_.StopScriptsAfter(grace);
}

void Gateway::SetWorkerCount(std::size_t count) {
  worker_count = std::max<std::size_t>(count, 1);
  if (pool_) pool_->SetCount(worker_count);
}

std::size_t Gateway::ScriptsAtOnce() const {
  if (!engine_active_) return 0;
  return pool_ ? pool_->Count() : engine_.ThreadCount();
}

void Gateway::SetWorkerLimits(WorkerLimits limits) {
  worker_limits_ = limits;
  if (pool_) pool_->SetLimits(limits);
}

SiteWorkers::~SiteWorkers() { Release(); }

SiteWorkers::SiteWorkers(SiteWorkers&& other) noexcept
    : pool_(std::exchange(other.pool_, {})), generation_(other.generation_) {}

SiteWorkers& SiteWorkers::operator=(SiteWorkers&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = std::exchange(other.pool_, {});
    generation_ = other.generation_;
  }
  return *this;
}

void SiteWorkers::ForgetServer() {
  if (const auto pool = pool_.lock()) pool->Forget(generation_);
}

void SiteWorkers::Release() {
  if (const auto pool = pool_.lock()) pool->Unserve(generation_);
  pool_.reset();
}

SiteWorkers Gateway::ServeBeside(http::Server& server, ServedSite site) {
  if (!pool_) return {};
  site.server_software = server.server_software;
  site.max_body_bytes = server.max_body_bytes;
  site.idle_timeout = server.idle_timeout;
  site.header_timeout = server.header_timeout;
  site.log_requests = static_cast<bool>(server.on_answered);
  const char* temporary_folder = std::getenv("TMPDIR");
  site.temporary_folder = temporary_folder != nullptr ? temporary_folder : "";
  WorkerReturns returns;
  returns.adopt = [&server](std::unique_ptr<http::Connection> connection, std::string bytes) {
    server.Adopt(std::move(connection), std::move(bytes));
  };
  returns.finish = [&server](std::unique_ptr<http::Connection> connection, http::AnswerRest rest) {
    server.AdoptAnswer(std::move(connection), std::move(rest));
  };
  returns.answered = server.on_answered;
  returns.error_output = worker_error_output;
  return SiteWorkers(pool_,
                     pool_->Serve(std::move(site), server.ListeningSockets(), std::move(returns)));
}

bool Gateway::ProgramAccepts() const { return !pool_ || pool_->ProgramAccepts(); }

int Gateway::ProgramAcceptsWakes() const { return pool_ ? pool_->ProgramAcceptsWakes() : -1; }

std::size_t Gateway::ConnectionThreadStackBytes() const {
  return Active() && !pool_ && engine_.ThreadSafe() ? kEngineThreadStackBytes : 0;
}

void Gateway::ForgetServers() {
  if (pool_) pool_->Forget(std::nullopt);
}

http::AcceptGate Gateway::ProgramGate() const {
  if (!pool_) return {};
  return http::AcceptGate{[this] { return ProgramAccepts(); }, ProgramAcceptsWakes()};
}

std::vector<pid_t> Gateway::WorkerPids() const {
  return pool_ ? pool_->Pids() : std::vector<pid_t>();
}

void Gateway::SetWorkerHooks(std::function<void(const std::string& script)> script_starts,
                             std::function<void()> answer_begins) {
  script_starts_ = std::move(script_starts);
  answer_begins_ = std::move(answer_begins);
}

bool Gateway::EngineThreadSafe() const { return engine_.LibraryLoaded() && engine_.ThreadSafe(); }

Gateway::SettingScope Gateway::ScopeOf(const std::string& name) const {
  const auto found = setting_modes_.find(name);
  if (!engine_active_ || found == setting_modes_.end()) return SettingScope::kUnknown;
  return (found->second & (ZEND_INI_PERDIR | ZEND_INI_USER)) != 0 ? SettingScope::kPerRequest
                                                                  : SettingScope::kStartOnly;
}

bool Gateway::CloseScripts(std::chrono::steady_clock::time_point deadline) {
  if (pool_) return pool_->CloseBy(deadline);
  return engine_.CloseScripts(deadline);
}

void Gateway::Run(const handler::ScriptCall& call, http::Connection& connection,
                  http::Request& request, http::Response& response) {
  if (!engine_active_) throw std::runtime_error("PHP engine not active");
  // Here, before the request is handed to the engine: a slow name service
  // holds up only this request.
  const ScriptJob job{call, remote_hosts_.Find(request.peer_address)};
  if (pool_) {
    if (!pool_->Alive()) throw std::runtime_error("PHP engine not active");
    return pool_->Hand(EncodeScriptJob(job, connection, request), response);
  }
  RunHere(job, connection, request, response);
}

void Gateway::RunHere(const ScriptJob& job, http::Connection& connection, http::Request& request,
                      http::Response& response) {
  if (!engine_active_) throw std::runtime_error("PHP engine not active");
  const handler::ScriptCall& call = job.call;
  auto block = std::make_unique<ScriptRequest>();
  block->request = &request;
  block->response = &response;
  block->connection = &connection;
  block->server_software = server_software_;
  block->document_root = call.document_root;
  block->document = call.document;
  // With extra path after the script, PATH_TRANSLATED maps that path into
  // the root, as CGI has it.
  block->path_translated =
      handler::ResolveUnderRoot(call.document_root, call.url.path_info.value_or(request.path));
  block->script_name = call.url.script_name;
  block->path_info = call.url.path_info;
  block->server_admin = server_admin;
  block->script_file_name = call.file_path;
  block->php_settings = call.php_settings;
  block->remote_host = job.remote_host;
  if (request.body) {
    block->post_size = request.body->Size();
    request.body->Seek(0);
  }
  // Exists before the request starts, so output of the start-up is kept.
  ScriptOutput output(connection, request, response, answer_begins_);
  block->output = &output;
  if (script_starts_) script_starts_(call.file_path);

  bool abandoned = false;
  engine_.Run(call.file_path, [&](sapi_globals_struct& globals) {
    // Right before the script starts, after any wait for the engine: a
    // request whose client has closed or reset meanwhile is not run.
    if (connection.PeerGone()) {
      abandoned = true;
      return;
    }
    ScriptRequestBinding binding(globals, *block);
    RunRequest(globals, *block, call.file_path);
  });
  if (abandoned) {
    response.abandoned = true;
    return;
  }
  output.Finish();
}

}  // namespace larkspire::php
