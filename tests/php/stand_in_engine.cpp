// A stand-in for the engine library, of the thread-safe build or the other
// one as LARKSPIRE_STAND_IN_THREAD_SAFE says: it defines the names that
// build exports for this program, and its link script leaves one of them
// out. Nothing here is ever called: the load refuses a library that lacks
// an entry point.

// The engine's own names.
// NOLINTBEGIN(readability-identifier-naming)
extern "C" {

void sapi_startup() {}
void sapi_shutdown() {}
void php_module_startup() {}
void php_module_shutdown_wrapper() {}
void zend_error() {}
void _emalloc() {}
void php_request_startup() {}
void php_execute_script() {}
void php_request_shutdown() {}
void sapi_send_headers() {}
void php_handle_aborted_connection() {}
void zend_stream_init_filename() {}
void zend_destroy_file_handle() {}
void php_register_variable() {}
void php_info_print_table_start() {}
void php_info_print_table_row() {}
void php_info_print_table_end() {}
void _zend_new_array_0() {}
void add_assoc_stringl_ex() {}
void zend_wrong_parameters_none_error() {}
void zend_parse_ini_string() {}
void zend_alter_ini_entry_chars() {}
void zend_get_constant_str() {}
void (*zend_error_cb)() = nullptr;
void zend_ini_deactivate() {}
void (*zend_interrupt_function)() = nullptr;
void zend_timeout() {}
void zend_call_function() {}
void zend_throw_error() {}

#if LARKSPIRE_STAND_IN_THREAD_SAFE
void tsrm_startup() {}
void tsrm_shutdown() {}
void ts_resource_ex() {}
void ts_free_thread() {}
int sapi_globals_id = 0;
int executor_globals_id = 0;
#else
char sapi_globals[1];
char executor_globals[1];
#endif

}  // extern "C"
// NOLINTEND(readability-identifier-naming)
