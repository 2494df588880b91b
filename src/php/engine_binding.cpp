/*
 * Fills a record of typed pointers by asking the dynamic loader for each exported name in an
 * engine library that is already open. The build is settled first, from one marker symbol, because
 * it decides which of the later names are mandatory. Each look-up then stores its result and
 * either accepts a null or throws, so a record that is returned has every pointer its build
 * requires. The pointers lead into the library and are good only while it stays loaded; nothing
 * here opens or closes it.
 */
#include "php/engine_binding.h"

#include <dlfcn.h>

#include <stdexcept>

namespace larkspire::php {
namespace {

// Which libraries must have an entry point.
enum class Need { kEvery, kThreadSafe, kNotThreadSafe, kOptional };

// Holds what stays the same from one look-up to the next. It keeps a reference to the file name,
// not a copy, so it must not outlive the caller's string.
class EntryPointFinder {
 public:
  EntryPointFinder(void* handle, const std::string& file_name)
      : handle_(handle),
        file_name_(file_name),
        thread_safe_(dlsym(handle, "tsrm_startup") != nullptr) {}

  // Pointer is deduced from the record's field, so one template serves functions and variables
  // alike. Nothing checks that type against the library: a wrong declaration in the record shows
  // only when the pointer is used.
  template <typename Pointer>
  void Find(const char* name, Pointer& pointer, Need need) {
    pointer = reinterpret_cast<Pointer>(dlsym(handle_, name));
    // The field has been written by now, so a tolerated absence leaves it null, and users of such
    // a field must test it first.
    if (pointer != nullptr || !Needed(need)) return;
    throw std::runtime_error("PHP engine " + file_name_ + " lacks " + name);
  }

 private:
  // For example, on a library without tsrm_startup, kThreadSafe gives false and kNotThreadSafe
  // true: a missing sapi_globals_id passes, a missing sapi_globals throws.
  bool Needed(Need need) const {
    switch (need) {
      case Need::kEvery: return true;
      case Need::kThreadSafe: return thread_safe_;
      case Need::kNotThreadSafe: return !thread_safe_;
      case Need::kOptional: return false;
    }
    // Reached only by a value outside the enumerators, which then counts as required.
    return true;
  }

  void* handle_;
  const std::string& file_name_;
  bool thread_safe_;
};

}  // namespace

// The order of the calls decides which name an error reports. A throw discards the partly filled
// record.
EngineEntryPoints LookUpEntryPoints(void* handle, const std::string& file_name) {
  EntryPointFinder finder(handle, file_name);
  EngineEntryPoints e;
  finder.Find("tsrm_startup", e.tsrm_startup, Need::kThreadSafe);
  finder.Find("tsrm_shutdown", e.tsrm_shutdown, Need::kThreadSafe);
  finder.Find("ts_resource_ex", e.ts_resource_ex, Need::kThreadSafe);
  finder.Find("ts_free_thread", e.ts_free_thread, Need::kThreadSafe);
  finder.Find("php_reserve_tsrm_memory", e.php_reserve_tsrm_memory, Need::kOptional);
  finder.Find("sapi_globals_id", e.sapi_globals_id, Need::kThreadSafe);
  finder.Find("sapi_globals", e.sapi_globals, Need::kNotThreadSafe);
  finder.Find("executor_globals_id", e.executor_globals_id, Need::kThreadSafe);
  finder.Find("executor_globals", e.executor_globals, Need::kNotThreadSafe);
  finder.Find("sapi_module", e.sapi_module, Need::kOptional);
  finder.Find("zend_post_startup_cb", e.zend_post_startup_cb, Need::kOptional);
  finder.Find("zend_hash_str_update", e.zend_hash_str_update, Need::kOptional);
  finder.Find("cfg_get_entry", e.cfg_get_entry, Need::kOptional);
  finder.Find("zend_compile_file", e.zend_compile_file, Need::kOptional);
  finder.Find("zend_hash_str_find", e.zend_hash_str_find, Need::kOptional);
  finder.Find("zval_ptr_dtor", e.zval_ptr_dtor, Need::kOptional);
  finder.Find("zend_get_extension", e.zend_get_extension, Need::kOptional);
  finder.Find("zend_signal_startup", e.zend_signal_startup, Need::kOptional);
  // Both signal records are optional on either build, as requiring one by build would refuse an
  // engine configured without signal handling.
  finder.Find("zend_signal_globals", e.zend_signal_globals, Need::kOptional);
  finder.Find("zend_signal_globals_id", e.zend_signal_globals_id, Need::kOptional);
  finder.Find("sapi_startup", e.sapi_startup, Need::kEvery);
  finder.Find("sapi_shutdown", e.sapi_shutdown, Need::kEvery);
  finder.Find("php_module_startup", e.php_module_startup, Need::kEvery);
  finder.Find("php_module_shutdown_wrapper", e.php_module_shutdown_wrapper, Need::kEvery);
  finder.Find("zend_error", e.zend_error, Need::kEvery);
  // The string must be the exported symbol, underscore included; the field's name plays no part in
  // the look-up.
  finder.Find("_emalloc", e.emalloc, Need::kEvery);
  finder.Find("php_request_startup", e.php_request_startup, Need::kEvery);
  finder.Find("php_execute_script", e.php_execute_script, Need::kEvery);
  finder.Find("php_request_shutdown", e.php_request_shutdown, Need::kEvery);
  finder.Find("sapi_send_headers", e.sapi_send_headers, Need::kEvery);
  finder.Find("php_handle_aborted_connection", e.php_handle_aborted_connection, Need::kEvery);
  finder.Find("zend_stream_init_filename", e.zend_stream_init_filename, Need::kEvery);
  finder.Find("zend_destroy_file_handle", e.zend_destroy_file_handle, Need::kEvery);
  finder.Find("php_register_variable", e.php_register_variable, Need::kEvery);
  finder.Find("php_info_print_table_start", e.php_info_print_table_start, Need::kEvery);
  finder.Find("php_info_print_table_row", e.php_info_print_table_row, Need::kEvery);
  finder.Find("php_info_print_table_end", e.php_info_print_table_end, Need::kEvery);
  finder.Find("_zend_new_array_0", e.zend_new_array_0, Need::kEvery);
  finder.Find("add_assoc_stringl_ex", e.add_assoc_stringl_ex, Need::kEvery);
  finder.Find("zend_wrong_parameters_none_error", e.zend_wrong_parameters_none_error, Need::kEvery);
  finder.Find("zend_parse_ini_string", e.zend_parse_ini_string, Need::kEvery);
  finder.Find("zend_alter_ini_entry_chars", e.zend_alter_ini_entry_chars, Need::kEvery);
  finder.Find("zend_get_constant_str", e.zend_get_constant_str, Need::kEvery);
  // For a variable the loader gives its address, so this points to the hook's slot: one
  // dereference reads or replaces the hook.
  finder.Find("zend_error_cb", e.zend_error_cb, Need::kEvery);
  finder.Find("zend_ini_deactivate", e.zend_ini_deactivate, Need::kEvery);
  finder.Find("zend_interrupt_function", e.zend_interrupt_function, Need::kEvery);
  finder.Find("zend_timeout", e.zend_timeout, Need::kEvery);
  finder.Find("zend_call_function", e.zend_call_function, Need::kEvery);
  finder.Find("zend_throw_error", e.zend_throw_error, Need::kEvery);
  finder.Find("zend_on_hard_exit", e.zend_on_hard_exit, Need::kOptional);
  finder.Find("zend_handle_delayed_oom", e.zend_handle_delayed_oom, Need::kOptional);
  finder.Find("_zend_bailout", e.bailout, Need::kOptional);
  finder.Find("zend_ini_long", e.zend_ini_long, Need::kOptional);
  return e;
}

bool IsThreadSafeBuild(const EngineEntryPoints& e) { return e.tsrm_startup != nullptr; }

}  // namespace larkspire::php
