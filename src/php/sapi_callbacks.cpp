#include "php/sapi_callbacks.h"

#include <cstring>
#include <string>

#include "php/engine.h"
#include "php/engine_binding.h"
#include "php/persistent_string.h"
#include "php/script_output.h"
#include "php/script_request.h"
#include "php/server_variables.h"
#include "platform/error_output.h"

namespace larkspire::php {
namespace {

// The lines held on this thread (HeldEngineMessages); null: written.
thread_local std::vector<std::string>* held_engine_lines = nullptr;

}  // namespace

HeldEngineMessages::HeldEngineMessages() { held_engine_lines = &lines_; }

HeldEngineMessages::~HeldEngineMessages() {
  held_engine_lines = nullptr;
  for (const std::string& line : lines_) platform::WriteErrorLine(line);
}

void HeldEngineMessages::Forget(std::string_view text) {
  if (text.empty()) return;
  std::erase_if(lines_,
                [text](const std::string& line) { return line.find(text) != std::string::npos; });
}

}  // namespace larkspire::php

namespace larkspire::php::callbacks {

int Startup(sapi_module_struct* module) noexcept {
  try {
    return EntryPoints().php_module_startup(module, nullptr);
  } catch (...) {
    return FAILURE;
  }
}

int Deactivate() noexcept { return SUCCESS; }

namespace {

// The engine's handling of a client that has gone: connection_status()
// becomes ABORTED, further output is dropped, and unless the script
// ignores user aborts the engine leaves the script here with a jump to its
// request's end. Called outside every C++ scope that holds an object, as
// the jump passes over the caller's frame.
void AbortScript() { EntryPoints().php_handle_aborted_connection(); }

// Holds the abort back while it lives (ScriptRequest::abort_deferred).
class AbortDeferral {
 public:
  explicit AbortDeferral(ScriptRequest* block) : block_(block) {
    if (block_ != nullptr) block_->abort_deferred = true;
  }
  ~AbortDeferral() {
    if (block_ != nullptr) block_->abort_deferred = false;
  }
  AbortDeferral(const AbortDeferral&) = delete;
  AbortDeferral& operator=(const AbortDeferral&) = delete;

 private:
  ScriptRequest* block_;
};

}  // namespace

size_t UbWrite(const char* bytes, size_t count) noexcept {
  bool wanted = true;
  try {
    ScriptRequest* block = CurrentScriptRequest();
    if (block == nullptr || block->output == nullptr) return 0;
    wanted = block->output->Write(std::string_view(bytes, count)) || block->abort_deferred;
  } catch (...) {
    return 0;
  }
  if (!wanted) AbortScript();
  return count;
}

void Flush(void*) noexcept {
  bool wanted = true;
  try {
    ScriptRequest* block = CurrentScriptRequest();
    if (block == nullptr || block->output == nullptr) return;
    // A flush before any output sends the header too, as the engine does
    // at the first output.
    const sapi_globals_struct* globals = Engine::Process().ThreadSapiGlobals();
    if (globals != nullptr && globals->headers_sent == 0) EntryPoints().sapi_send_headers();
    wanted = block->output->Flush() || block->abort_deferred;
  } catch (...) {
    return;
  }
  if (!wanted) AbortScript();
}

int HeaderHandler(sapi_header_struct*, sapi_header_op_enum, sapi_headers_struct*) noexcept {
  return SAPI_HEADER_ADD;
}

int SendHeaders(sapi_headers_struct*) noexcept { return SAPI_HEADER_DO_SEND; }

void SendHeader(sapi_header_struct* header, void*) noexcept {
  try {
    if (header == nullptr || header->header == nullptr) return;
    ScriptRequest* block = CurrentScriptRequest();
    if (block == nullptr || block->response == nullptr) return;
    block->response->script_lines.Add(std::string(header->header, header->header_len));
  } catch (...) {
    // The line is lost; the engine goes on.
  }
}

size_t ReadPost(char* buffer, size_t count) noexcept {
  try {
    ScriptRequest* block = CurrentScriptRequest();
    if (block == nullptr || block->post_size == 0 || block->request == nullptr) return 0;
    const auto& body = block->request->body;
    if (!body) return 0;
    return body->Read(buffer, count);
  } catch (...) {
    return 0;
  }
}

char* ReadCookies() noexcept {
  static char empty[] = "";
  try {
    ScriptRequest* block = CurrentScriptRequest();
    if (block == nullptr || block->request == nullptr) return empty;
    // Every Cookie line, as one.
    block->cookie_text = block->request->headers.Joined("Cookie");
    return block->cookie_text.data();
  } catch (...) {
    return empty;
  }
}

namespace {

void RegisterVariable(const char* name, const std::string& value, zval* array) {
  EntryPoints().php_register_variable(name, value.c_str(), array);
}

}  // namespace

void RegisterServerVariables(zval* track_vars_array) noexcept {
  try {
    ScriptRequest* block = CurrentScriptRequest();
    if (block == nullptr) return;
    const AbortDeferral deferral(block);
    RegisterVariable("PHP_SELF", block->document, track_vars_array);
    for (const ServerVariable& variable : kServerVariableTable) {
      if (!ServerVariableRegistered(*block, variable)) continue;
      // The names are literals, each with its terminating zero.
      RegisterVariable(variable.name.data(), ServerVariableValue(block, variable),
                       track_vars_array);
    }
    if (block->connection == nullptr || block->request == nullptr) return;
    for (const ExtraVariable& extra : ExtraServerVariables(*block)) {
      RegisterVariable(extra.name.c_str(), extra.value, track_vars_array);
    }
  } catch (...) {
    // The variables registered so far stay; the script runs on.
  }
}

void LogMessage(const char* message, int) noexcept {
  try {
    std::string_view text = message != nullptr ? message : "";
    // The engine's own error lines already begin with "PHP ".
    if (text.starts_with("PHP ")) text.remove_prefix(4);
    // A message may quote the request (a path, a header): what would act
    // on the terminal is shown as "\xHH", as in the request lines.
    std::string line = "larkspire: PHP " + platform::TerminalSafe(platform::SingleLine(text));
    if (held_engine_lines != nullptr) {
      held_engine_lines->push_back(std::move(line));
    } else {
      platform::WriteErrorLine(line);
    }
  } catch (...) {
    // No memory for the line: it is lost.
  }
}

void ThreadSafeIniDefaults(HashTable* configuration) noexcept {
  SetConfigurationDefault(configuration, "include_path", kDebianIncludePath);
  // As Debian's php.ini has it: the start-up's messages go to standard
  // error through the log, never to standard output as a page's markup.
  SetConfigurationDefault(configuration, "display_startup_errors", "0");
}

zend_result ModuleStartup(int, int) noexcept { return SUCCESS; }

void InfoFunc(zend_module_entry*) noexcept {
  try {
    const EngineEntryPoints& e = EntryPoints();
    ScriptRequest* block = CurrentScriptRequest();
    const AbortDeferral deferral(block);
    e.php_info_print_table_start();
    e.php_info_print_table_row(2, "SAPI module version", std::string(kSapiModuleVersion).c_str());
    e.php_info_print_table_row(2, "Home page", std::string(kHomePage).c_str());
    for (const ServerVariable& variable : kServerVariableTable) {
      const std::string_view name = variable.name;
      const bool secret = name == "AUTH_PASS" || name == "HTTP_AUTHORIZATION";
      const std::string value =
          secret ? std::string(kPasswordMask) : ServerVariableValue(block, variable);
      e.php_info_print_table_row(2, name.data(), value.c_str());
    }
    e.php_info_print_table_end();
  } catch (...) {
    // A partial table is better than an exception inside the engine.
  }
}

}  // namespace larkspire::php::callbacks
