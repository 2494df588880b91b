#include "php/sapi_callbacks.h"

#include <cstring>
#include <string>

#include "php/script_request.h"
#include "php/engine.h"
#include "php/engine_binding.h"
#include "php/server_variables.h"
#include "platform/error_output.h"

namespace larkspire::php::callbacks {

int startup(sapi_module_struct* module) noexcept {
  try {
    const auto start = EntryPoints().php_module_startup;
    if (start == nullptr) return FAILURE;
    return start(module, nullptr);
  } catch (...) {
    return FAILURE;
  }
}

int deactivate() noexcept { return SUCCESS; }

size_t ub_write(const char* bytes, size_t count) noexcept {
  try {
    ScriptRequest* block = CurrentScriptRequest();
    if (block == nullptr || block->ResponseInfo == nullptr) return 0;
    http::Response& response = *block->ResponseInfo;
    if (!response.body_stream) response.body_stream = std::make_unique<http::MemoryStream>();
    response.body_stream->Write(bytes, count);
    return count;
  } catch (...) {
    return 0;
  }
}

int header_handler(sapi_header_struct*, sapi_header_op_enum, sapi_headers_struct*) noexcept {
  return SAPI_HEADER_ADD;
}

void send_header(sapi_header_struct* header, void*) noexcept {
  try {
    if (header == nullptr || header->header == nullptr) return;
    ScriptRequest* block = CurrentScriptRequest();
    if (block == nullptr || block->ResponseInfo == nullptr) return;
    block->ResponseInfo->script_lines.Add(std::string(header->header, header->header_len));
  } catch (...) {
    // The line is lost; the engine goes on.
  }
}

size_t read_post(char* buffer, size_t count) noexcept {
  try {
    ScriptRequest* block = CurrentScriptRequest();
    if (block == nullptr || block->PostSize == 0 || block->RequestInfo == nullptr) return 0;
    const auto& body = block->RequestInfo->body;
    if (!body) return 0;
    return body->Read(buffer, count);
  } catch (...) {
    return 0;
  }
}

char* read_cookies() noexcept {
  static char empty[] = "";
  try {
    ScriptRequest* block = CurrentScriptRequest();
    if (block == nullptr || block->RequestInfo == nullptr) return empty;
    block->CookieText = block->RequestInfo->headers.Values("cookie");
    return block->CookieText.data();
  } catch (...) {
    return empty;
  }
}

namespace {

void register_variable(const char* name, const std::string& value, zval* array) {
  EntryPoints().php_register_variable(name, value.c_str(), array);
}

}  // namespace

void register_server_variables(zval* track_vars_array) noexcept {
  try {
    if (EntryPoints().php_register_variable == nullptr) return;
    const ScriptRequest* block = CurrentScriptRequest();
    if (block == nullptr) return;
    register_variable("PHP_SELF", block->Document, track_vars_array);
    for (const ServerVariable& variable : ServerVariableTable) {
      if (!ServerVariableRegistered(*block, variable)) continue;
      // The names are literals, each with its terminating zero.
      register_variable(variable.name.data(), ServerVariableValue(block, variable),
                        track_vars_array);
    }
    if (block->Context == nullptr || block->RequestInfo == nullptr) return;
    for (const ExtraVariable& extra : ExtraServerVariables(*block)) {
      register_variable(extra.name.c_str(), extra.value, track_vars_array);
    }
  } catch (...) {
    // The variables registered so far stay; the script runs on.
  }
}

void log_message(const char* message, int) noexcept {
  try {
    std::string_view text = message != nullptr ? message : "";
    // The engine's own error lines already begin with "PHP ".
    if (text.starts_with("PHP ")) text.remove_prefix(4);
    platform::write_error_line("larkspire: PHP " + platform::single_line(text));
  } catch (...) {
    // No memory for the line: it is lost.
  }
}

zend_result module_startup(int, int) noexcept { return SUCCESS; }

void info_func(zend_module_entry*) noexcept {
  try {
    const EngineEntryPoints& e = EntryPoints();
    if (e.php_info_print_table_start == nullptr || e.php_info_print_table_row == nullptr ||
        e.php_info_print_table_end == nullptr) {
      return;
    }
    const ScriptRequest* block = CurrentScriptRequest();
    e.php_info_print_table_start();
    e.php_info_print_table_row(2, "SAPI module version", std::string(kSapiModuleVersion).c_str());
    e.php_info_print_table_row(2, "Home page", std::string(kHomePage).c_str());
    for (const ServerVariable& variable : ServerVariableTable) {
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
