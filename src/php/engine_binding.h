#pragma once
// The engine library, loaded at run time by name, and the entry points this
// program calls, looked up by their exported names. Process-wide: the
// library is loaded once and never unloaded.

#include <string>

#include "php/engine_api.h"
#include "php/engine_library.h"

namespace larkspire::php {

struct EngineEntryPoints {
  // The per-thread resource manager of the thread-safe build.
  bool (*tsrm_startup)(int expected_threads, int expected_resources, int debug_level,
                       const char* debug_filename) = nullptr;
  void (*tsrm_shutdown)() = nullptr;
  void* (*ts_resource_ex)(int id, void* thread_id) = nullptr;
  void (*ts_free_thread)() = nullptr;
  void (*php_reserve_tsrm_memory)() = nullptr;
  int* sapi_globals_id = nullptr;
  // The SAPI globals of the build without a resource manager.
  sapi_globals_struct* sapi_globals = nullptr;

  void (*zend_signal_startup)() = nullptr;
  decltype(&::sapi_startup) sapi_startup = nullptr;
  decltype(&::sapi_shutdown) sapi_shutdown = nullptr;
  decltype(&::php_module_startup) php_module_startup = nullptr;
  decltype(&::php_module_shutdown_wrapper) php_module_shutdown_wrapper = nullptr;
  decltype(&::zend_error) zend_error = nullptr;
  decltype(&::_emalloc) emalloc = nullptr;
  decltype(&::php_request_startup) php_request_startup = nullptr;
  decltype(&::php_execute_script) php_execute_script = nullptr;
  decltype(&::php_request_shutdown) php_request_shutdown = nullptr;
  decltype(&::zend_stream_init_filename) zend_stream_init_filename = nullptr;
  decltype(&::zend_destroy_file_handle) zend_destroy_file_handle = nullptr;
  decltype(&::php_register_variable) php_register_variable = nullptr;
  decltype(&::php_info_print_table_start) php_info_print_table_start = nullptr;
  decltype(&::php_info_print_table_row) php_info_print_table_row = nullptr;
  decltype(&::php_info_print_table_end) php_info_print_table_end = nullptr;
};

// The entry points as looked up; all unset until a load succeeds.
const EngineEntryPoints& Engine();

// The loaded library is the thread-safe build (it exports the resource
// manager and the SAPI globals' resource id).
bool IsThreadSafeEngine();

// The calling thread's resource table (ts_resource_ex with id 0), created on
// the thread's first call; null on the build without a resource manager.
void* ThreadResourceTable();

// The calling thread's SAPI globals, given its resource table: element
// sapi_globals_id - 1 of the thread's resources on the thread-safe build,
// the exported sapi_globals otherwise; null when neither is exported.
sapi_globals_struct* ThreadSapiGlobals(void* tsrm_ls);

}  // namespace larkspire::php
