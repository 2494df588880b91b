#include "php/engine_binding.h"

#include <dlfcn.h>

#include <mutex>

namespace larkspire::php {
namespace {

struct EngineLibrary {
  void* handle = nullptr;  // never closed
  EngineEntryPoints entry_points;
};

// Guards the one-time load of the library and the look-ups. Once loaded, the
// binding is only read.
std::mutex engine_library_mutex;

EngineLibrary& library() {
  static EngineLibrary instance;
  return instance;
}

template <typename Pointer>
void look_up(void* handle, const char* name, Pointer& pointer) {
  pointer = reinterpret_cast<Pointer>(dlsym(handle, name));
}

void look_up_all(void* handle, EngineEntryPoints& e) {
  look_up(handle, "tsrm_startup", e.tsrm_startup);
  look_up(handle, "tsrm_shutdown", e.tsrm_shutdown);
  look_up(handle, "ts_resource_ex", e.ts_resource_ex);
  look_up(handle, "ts_free_thread", e.ts_free_thread);
  look_up(handle, "php_reserve_tsrm_memory", e.php_reserve_tsrm_memory);
  look_up(handle, "sapi_globals_id", e.sapi_globals_id);
  look_up(handle, "sapi_globals", e.sapi_globals);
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
}

}  // namespace

const EngineEntryPoints& Engine() { return library().entry_points; }

bool EngineLibraryLoaded() {
  std::lock_guard lock(engine_library_mutex);
  return library().handle != nullptr;
}

bool LoadEngineLibrary(const std::string& file_name) {
  std::lock_guard lock(engine_library_mutex);
  EngineLibrary& lib = library();
  if (lib.handle == nullptr) {
    // RTLD_GLOBAL: the extensions the engine loads from its configuration
    // resolve the engine's symbols through it.
    void* handle = dlopen(file_name.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (handle == nullptr) return false;
    lib.handle = handle;
  }
  look_up_all(lib.handle, lib.entry_points);
  return true;
}

bool IsThreadSafeEngine() {
  const EngineEntryPoints& e = Engine();
  return e.tsrm_startup != nullptr && e.ts_resource_ex != nullptr &&
         e.sapi_globals_id != nullptr;
}

void* ThreadResourceTable() {
  const EngineEntryPoints& e = Engine();
  if (!IsThreadSafeEngine()) return nullptr;
  return e.ts_resource_ex(0, nullptr);
}

sapi_globals_struct* ThreadSapiGlobals(void* tsrm_ls) {
  const EngineEntryPoints& e = Engine();
  if (e.sapi_globals_id != nullptr) {
    if (tsrm_ls == nullptr) return nullptr;
    // The table refers to the thread's array of resources.
    void** resources = *static_cast<void***>(tsrm_ls);
    return static_cast<sapi_globals_struct*>(resources[*e.sapi_globals_id - 1]);
  }
  return e.sapi_globals;
}

}  // namespace larkspire::php
