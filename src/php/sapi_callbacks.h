#pragma once
// The functions the engine calls back through the gateway's records. None
// lets an exception out: each answers its failure case instead.

#include <string>
#include <string_view>
#include <vector>

#include "php/engine_api.h"

namespace larkspire::php {

// Where Debian's engine finds libraries by default: its PEAR folder, into
// which Debian's PHP library packages install (/usr/share/php).
inline constexpr std::string_view kDebianIncludePath = ".:/usr/share/php";

// While it lives, the engine's messages (LogMessage) on this thread are
// held rather than written: its start-up, whose messages about the
// settings it was given name neither the profile nor the key
// (php/setting_check.h names them). Whatever is held when it goes is
// written.
class HeldEngineMessages {
 public:
  HeldEngineMessages();
  ~HeldEngineMessages();
  HeldEngineMessages(const HeldEngineMessages&) = delete;
  HeldEngineMessages& operator=(const HeldEngineMessages&) = delete;

  // Forgets the lines that hold `text`.
  void Forget(std::string_view text);

 private:
  std::vector<std::string> lines_;
};

}  // namespace larkspire::php

namespace larkspire::php::callbacks {

// Server-module record members.
int Startup(sapi_module_struct* module) noexcept;
int Deactivate() noexcept;
// The script's output (ub_write) and its flush() (flush): when the client
// has gone, the engine's own abort handling stops the script there, unless
// it ignores user aborts (connection_status() tells it).
size_t UbWrite(const char* bytes, size_t count) noexcept;
void Flush(void* server_context) noexcept;
int HeaderHandler(sapi_header_struct* header, sapi_header_op_enum op,
                  sapi_headers_struct* headers) noexcept;
// The engine's send_headers, which lets it send them line by line
// (SendHeader) after it has added its default Content-type line to the
// answer's list, where apache_response_headers() then finds it.
int SendHeaders(sapi_headers_struct* headers) noexcept;
void SendHeader(sapi_header_struct* header, void* server_context) noexcept;
size_t ReadPost(char* buffer, size_t count) noexcept;
char* ReadCookies() noexcept;
void RegisterServerVariables(zval* track_vars_array) noexcept;
// Writes the engine's message (warnings, errors, start-up failures) to
// standard error as one line: "larkspire: PHP <message>".
void LogMessage(const char* message, int syslog_type) noexcept;
// The thread-safe engine's defaults, which php.ini and the start settings
// replace: the include_path of Debian's engine (kDebianIncludePath), so
// that a PHP library installed from Debian loads on either engine, and
// display_startup_errors off, as Debian's php.ini has it.
void ThreadSafeIniDefaults(HashTable* configuration) noexcept;

// Extra module entry members.
zend_result ModuleStartup(int type, int module_number) noexcept;
void InfoFunc(zend_module_entry* module) noexcept;

}  // namespace larkspire::php::callbacks
