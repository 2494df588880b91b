#pragma once
// The engine's opcode cache (opcache) under this program's server API.
//
// Opcache decides once whether it caches: when the engine starts its Zend
// extensions (accel_startup, inside php_module_startup), from the server
// API's name, and it caches only under the names it knows. The engine has
// taken the name for PHP_SAPI before then, and php_sapi_name() and
// phpinfo() read it at run time. So the engine's server record carries a
// name opcache knows from the start-up of this program's module (the
// modules start before the Zend extensions) until the engine's post-start-up
// hook, which runs before any script; there the module's own name is put
// back. The modules that start after this one (the shared ones php.ini
// loads) see the name too; nothing in the engine but opcache's list
// compares with it (opcache.huge_code_pages asks for other names).
//
// The module's start-up also makes the watch on the cached scripts
// (php/script_watch.h), which gives opcache's defaults for a server a
// developer edits files under: a changed file is compiled again at its
// next request. They apply only where php.ini does not set them, and a
// php.ini that turns opcache off keeps it off.

#include <string_view>

#include "php/engine_api.h"

namespace larkspire::php {

struct EngineEntryPoints;

// The name opcache is shown for the span above: a name on opcache's list
// of server APIs that nothing else in the engine asks for (the Apache 1
// server API it named is long gone from the engine).
inline constexpr const char* kNameOpcacheKnows = "apache";

// Hooks into the records the engine is about to be started with, for the
// span of the engine's module start-up (php_module_startup), on the
// starting thread. The engine's callbacks find it through the engine
// object, which holds it while it exists.
class OpcacheStartup {
 public:
  // Hooks into `module` (its ini_defaults, which hand over the engine's
  // configuration before php.ini is read into it) and `entry` (its
  // start-up, which still runs first); nothing when the engine lacks what
  // the hooks use.
  OpcacheStartup(sapi_module_struct& module, zend_module_entry& entry, const EngineEntryPoints& e);
  // Gives the records their own hooks back, and the engine's record its
  // own name when the start-up ended before the post-start-up hook ran.
  ~OpcacheStartup();
  OpcacheStartup(const OpcacheStartup&) = delete;
  OpcacheStartup& operator=(const OpcacheStartup&) = delete;

 private:
  // The one the engine is being started with; null at any other time.
  static OpcacheStartup* Current();

  // The engine's callbacks.
  static void IniDefaults(HashTable* configuration) noexcept;
  static zend_result ModuleStartup(int type, int module_number) noexcept;
  static zend_result PostStartup() noexcept;

  void PresentKnownName() noexcept;
  void PutNameBack() noexcept;

  const EngineEntryPoints& e_;
  sapi_module_struct& module_;
  zend_module_entry& entry_;
  // The records' own hooks, called first from ours.
  void (*const own_ini_defaults_)(HashTable*);
  zend_result (*const own_module_startup_)(int, int);
  // The post-start-up hook installed before ours, which ours calls.
  zend_result (*earlier_post_startup_)() = nullptr;
  // The engine's configuration, which php.ini is read into.
  HashTable* configuration_ = nullptr;
  // The module's own name, while the engine's record shows the other.
  char* own_name_ = nullptr;
  bool name_presented_ = false;
};

}  // namespace larkspire::php
