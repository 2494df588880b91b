#include "php/engine_binding.h"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace larkspire::php {
namespace {

template <typename Pointer>
void LookUp(void* handle, const char* name, Pointer& pointer) {
  pointer = reinterpret_cast<Pointer>(dlsym(handle, name));
}

}  // namespace

EngineEntryPoints LookUpEntryPoints(void* handle) {
  EngineEntryPoints e;
  LookUp(handle, "tsrm_startup", e.tsrm_startup);
  LookUp(handle, "tsrm_shutdown", e.tsrm_shutdown);
  LookUp(handle, "ts_resource_ex", e.ts_resource_ex);
  LookUp(handle, "ts_free_thread", e.ts_free_thread);
  LookUp(handle, "php_reserve_tsrm_memory", e.php_reserve_tsrm_memory);
  LookUp(handle, "sapi_globals_id", e.sapi_globals_id);
  LookUp(handle, "sapi_globals", e.sapi_globals);
  LookUp(handle, "executor_globals_id", e.executor_globals_id);
  LookUp(handle, "executor_globals", e.executor_globals);
  LookUp(handle, "zend_signal_startup", e.zend_signal_startup);
  LookUp(handle, "sapi_startup", e.sapi_startup);
  LookUp(handle, "sapi_shutdown", e.sapi_shutdown);
  LookUp(handle, "php_module_startup", e.php_module_startup);
  LookUp(handle, "php_module_shutdown_wrapper", e.php_module_shutdown_wrapper);
  LookUp(handle, "zend_error", e.zend_error);
  LookUp(handle, "_emalloc", e.emalloc);
  LookUp(handle, "php_request_startup", e.php_request_startup);
  LookUp(handle, "php_execute_script", e.php_execute_script);
  LookUp(handle, "php_request_shutdown", e.php_request_shutdown);
  LookUp(handle, "zend_stream_init_filename", e.zend_stream_init_filename);
  LookUp(handle, "zend_destroy_file_handle", e.zend_destroy_file_handle);
  LookUp(handle, "php_register_variable", e.php_register_variable);
  LookUp(handle, "php_info_print_table_start", e.php_info_print_table_start);
  LookUp(handle, "php_info_print_table_row", e.php_info_print_table_row);
  LookUp(handle, "php_info_print_table_end", e.php_info_print_table_end);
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
