#include "php/engine_binding.h"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace larkspire::php {
namespace {

template <typename Pointer>
void look_up(void* handle, const char* name, Pointer& pointer) {
  pointer = reinterpret_cast<Pointer>(dlsym(handle, name));
}

}  // namespace

EngineEntryPoints LookUpEntryPoints(void* handle) {
  EngineEntryPoints e;
  look_up(handle, "tsrm_startup", e.tsrm_startup);
  look_up(handle, "tsrm_shutdown", e.tsrm_shutdown);
  look_up(handle, "ts_resource_ex", e.ts_resource_ex);
  look_up(handle, "ts_free_thread", e.ts_free_thread);
  look_up(handle, "php_reserve_tsrm_memory", e.php_reserve_tsrm_memory);
  look_up(handle, "sapi_globals_id", e.sapi_globals_id);
  look_up(handle, "sapi_globals", e.sapi_globals);
  look_up(handle, "executor_globals_id", e.executor_globals_id);
  look_up(handle, "executor_globals", e.executor_globals);
  look_up(handle, "zend_signal_startup", e.zend_signal_startup);
  look_up(handle, "sapi_startup", e.sapi_startup);
  look_up(handle, "sapi_shutdown", e.sapi_shutdown);
  look_up(handle, "php_module_startup", e.php_module_startup);
  look_up(handle, "php_module_shutdown_wrapper", e.php_module_shutdown_wrapper);
  look_up(handle, "zend_error", e.zend_error);
  look_up(handle, "_emalloc", e.emalloc);
  look_up(handle, "php_request_startup", e.php_request_startup);
  look_up(handle, "php_execute_script", e.php_execute_script);
  look_up(handle, "php_request_shutdown", e.php_request_shutdown);
  look_up(handle, "zend_stream_init_filename", e.zend_stream_init_filename);
  look_up(handle, "zend_destroy_file_handle", e.zend_destroy_file_handle);
  look_up(handle, "php_register_variable", e.php_register_variable);
  look_up(handle, "php_info_print_table_start", e.php_info_print_table_start);
  look_up(handle, "php_info_print_table_row", e.php_info_print_table_row);
  look_up(handle, "php_info_print_table_end", e.php_info_print_table_end);
  return e;
}

bool IsThreadSafeBuild(const EngineEntryPoints& e) {
  return e.tsrm_startup != nullptr && e.ts_resource_ex != nullptr &&
         e.sapi_globals_id != nullptr;
}

void RequireEntryPoint(bool present, const char* entry_point) {
  if (!present) throw std::runtime_error(std::string("PHP engine lacks ") + entry_point);
}

}  // namespace larkspire::php
