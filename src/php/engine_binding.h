#pragma once
// The entry points this program calls in the engine library, looked up by
// their exported names. The library itself belongs to the engine object
// (php/engine.h).

#include <cstdint>
#include <string>

#include "php/engine_api.h"

namespace larkspire::php {

// After a load every pointer is set, but for those marked otherwise: the
// ones of the build the library is not, and the two that depend on how the
// engine was configured.
struct EngineEntryPoints {
  // The per-thread resource manager of the thread-safe build.
  bool (*tsrm_startup)(int expected_threads, int expected_resources, int debug_level,
                       const char* debug_filename) = nullptr;
  void (*tsrm_shutdown)() = nullptr;
  void* (*ts_resource_ex)(int id, void* thread_id) = nullptr;
  void (*ts_free_thread)() = nullptr;
  // May be absent (older thread-safe builds).
  void (*php_reserve_tsrm_memory)() = nullptr;
  int* sapi_globals_id = nullptr;
  // The SAPI globals of the build without a resource manager.
  sapi_globals_struct* sapi_globals = nullptr;
  // The executor globals: the resource id on the thread-safe build, the
  // record itself on the other.
  int* executor_globals_id = nullptr;
  zend_executor_globals* executor_globals = nullptr;

  // What the opcode cache's start-up uses (php/opcache_startup.h); an
  // engine without them starts without it. The engine's own server record,
  // copied from the one it is started with; the hook the engine calls once
  // its extensions have started.
  sapi_module_struct* sapi_module = nullptr;
  decltype(&::zend_post_startup_cb) zend_post_startup_cb = nullptr;
  decltype(&::zend_hash_str_update) zend_hash_str_update = nullptr;
  // What the watch on the cached scripts uses (php/script_watch.h): the
  // configuration read at start-up, and the engine's hook for compiling a
  // file (a variable of the library).
  decltype(&::cfg_get_entry) cfg_get_entry = nullptr;
  decltype(&::zend_compile_file) zend_compile_file = nullptr;
  decltype(&::zend_hash_str_find) zend_hash_str_find = nullptr;
  decltype(&::zval_ptr_dtor) zval_ptr_dtor = nullptr;
  decltype(&::zend_get_extension) zend_get_extension = nullptr;

  // Absent from an engine configured without its signal handling: its
  // start, and its settings (the record itself on the build without a
  // resource manager, the resource id on the thread-safe one).
  void (*zend_signal_startup)() = nullptr;
  zend_signal_globals_t* zend_signal_globals = nullptr;
  int* zend_signal_globals_id = nullptr;
  decltype(&::sapi_startup) sapi_startup = nullptr;
  decltype(&::sapi_shutdown) sapi_shutdown = nullptr;
  decltype(&::php_module_startup) php_module_startup = nullptr;
  decltype(&::php_module_shutdown_wrapper) php_module_shutdown_wrapper = nullptr;
  decltype(&::zend_error) zend_error = nullptr;
  decltype(&::_emalloc) emalloc = nullptr;
  decltype(&::php_request_startup) php_request_startup = nullptr;
  decltype(&::php_execute_script) php_execute_script = nullptr;
  decltype(&::php_request_shutdown) php_request_shutdown = nullptr;
  decltype(&::sapi_send_headers) sapi_send_headers = nullptr;
  decltype(&::php_handle_aborted_connection) php_handle_aborted_connection = nullptr;
  decltype(&::zend_stream_init_filename) zend_stream_init_filename = nullptr;
  decltype(&::zend_destroy_file_handle) zend_destroy_file_handle = nullptr;
  decltype(&::php_register_variable) php_register_variable = nullptr;
  decltype(&::php_info_print_table_start) php_info_print_table_start = nullptr;
  decltype(&::php_info_print_table_row) php_info_print_table_row = nullptr;
  decltype(&::php_info_print_table_end) php_info_print_table_end = nullptr;
  // For the module's functions (php/module_functions.h).
  decltype(&::_zend_new_array_0) zend_new_array_0 = nullptr;
  decltype(&::add_assoc_stringl_ex) add_assoc_stringl_ex = nullptr;
  decltype(&::zend_wrong_parameters_none_error) zend_wrong_parameters_none_error = nullptr;
  decltype(&::zend_parse_ini_string) zend_parse_ini_string = nullptr;
  decltype(&::zend_alter_ini_entry_chars) zend_alter_ini_entry_chars = nullptr;
  decltype(&::zend_get_constant_str) zend_get_constant_str = nullptr;
  // For the check of a site's settings (php/setting_check.h): the engine's
  // error hook (a variable of the library), and the end of settings
  // changed outside a request.
  decltype(&::zend_error_cb) zend_error_cb = nullptr;
  decltype(&::zend_ini_deactivate) zend_ini_deactivate = nullptr;
  // The engine's hook for an interrupt of its executor (a variable of the
  // library), its time-out error, and what the stack guard wraps and throws
  // (php/stack_guard.h).
  decltype(&::zend_interrupt_function) zend_interrupt_function = nullptr;
  // Never returns (declared without the engine's noreturn, which clang
  // keeps in the type and would give the look-up two same-named versions).
  void (*zend_timeout)() = nullptr;
  decltype(&::zend_call_function) zend_call_function = nullptr;
  decltype(&::zend_throw_error) zend_throw_error = nullptr;
  // The way out of an overflow and of the hard memory limit
  // (php/overflow_escape.h); absent from engines without the hard limit's
  // hook. The engine's bailout never returns (declared as zend_timeout).
  decltype(&::zend_on_hard_exit) zend_on_hard_exit = nullptr;
  decltype(&::zend_handle_delayed_oom) zend_handle_delayed_oom = nullptr;
  decltype(&::zend_ini_long) zend_ini_long = nullptr;
  void (*bailout)(const char* file_name, std::uint32_t line) = nullptr;
};

// Looks every entry point up in the loaded library `handle`, the file
// `file_name`. The library is the thread-safe build when it exports the
// resource manager's tsrm_startup; it must then have the whole thread-safe
// set, and otherwise the globals of the other build. Throws "PHP engine
// <file_name> lacks <entry point>" for the first one it lacks.
EngineEntryPoints LookUpEntryPoints(void* handle, const std::string& file_name);

// The entry points name the thread-safe build.
bool IsThreadSafeBuild(const EngineEntryPoints& e);

}  // namespace larkspire::php
