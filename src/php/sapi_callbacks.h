#pragma once
// The functions the engine calls back through the runner's records. None
// lets an exception out: each answers its failure case instead.

#include "php/engine_api.h"

namespace larkspire::php::callbacks {

// Server-module record members.
int startup(sapi_module_struct* module) noexcept;
int deactivate() noexcept;
size_t ub_write(const char* bytes, size_t count) noexcept;
int header_handler(sapi_header_struct* header, sapi_header_op_enum op,
                   sapi_headers_struct* headers) noexcept;
void send_header(sapi_header_struct* header, void* server_context) noexcept;
size_t read_post(char* buffer, size_t count) noexcept;
char* read_cookies() noexcept;
void register_server_variables(zval* track_vars_array) noexcept;
// Writes the engine's message (warnings, errors, start-up failures) to
// standard error as one line: "larkspire: PHP <message>".
void log_message(const char* message, int syslog_type) noexcept;

// Extra module entry members.
zend_result module_startup(int type, int module_number) noexcept;
void info_func(zend_module_entry* module) noexcept;

}  // namespace larkspire::php::callbacks
