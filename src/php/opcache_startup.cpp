#include "php/opcache_startup.h"

#include <memory>

#include "php/engine.h"
#include "php/engine_binding.h"
#include "php/script_watch.h"

namespace larkspire::php {

OpcacheStartup::OpcacheStartup(sapi_module_struct& module, zend_module_entry& entry,
                               const EngineEntryPoints& e)
    : e_(e),
      module_(module),
      entry_(entry),
      own_ini_defaults_(module.ini_defaults),
      own_module_startup_(entry.module_startup_func) {
  if (e.sapi_module == nullptr || e.zend_post_startup_cb == nullptr ||
      e.zend_hash_str_update == nullptr) {
    return;
  }
  module_.ini_defaults = IniDefaults;
  entry_.module_startup_func = ModuleStartup;
  Engine::Process().opcache_startup_ = this;
}

OpcacheStartup::~OpcacheStartup() {
  Engine::Process().opcache_startup_ = nullptr;
  module_.ini_defaults = own_ini_defaults_;
  entry_.module_startup_func = own_module_startup_;
  if (!name_presented_) return;
  // The start-up failed between the modules and its end: the hook is
  // taken out again when it is still the engine's, and the name put back.
  if (*e_.zend_post_startup_cb == PostStartup) *e_.zend_post_startup_cb = earlier_post_startup_;
  PutNameBack();
}

OpcacheStartup* OpcacheStartup::Current() { return Engine::Process().opcache_startup_; }

// Called by the engine before it reads php.ini into its configuration.
void OpcacheStartup::IniDefaults(HashTable* configuration) noexcept {
  OpcacheStartup* startup = Current();
  if (startup == nullptr) return;
  if (startup->own_ini_defaults_ != nullptr) startup->own_ini_defaults_(configuration);
  startup->configuration_ = configuration;
}

// The start-up of this program's module: the modules start after PHP_SAPI
// is registered and before the Zend extensions.
zend_result OpcacheStartup::ModuleStartup(int type, int module_number) noexcept {
  OpcacheStartup* startup = Current();
  if (startup == nullptr) return SUCCESS;
  if (startup->own_module_startup_ != nullptr) {
    const zend_result started = startup->own_module_startup_(type, module_number);
    if (started != SUCCESS) return started;
  }
  startup->PresentKnownName();
  // php.ini and the start-up settings are read; opcache has not started.
  try {
    Engine::Process().script_watch_ =
        std::make_unique<ScriptWatch>(startup->e_, startup->configuration_);
  } catch (...) {
    // No memory: opcache keeps its own defaults.
  }
  return SUCCESS;
}

// The engine's post-start-up hook: after every Zend extension has started,
// before opcache's own post-start-up work (which calls the hook it found,
// this one, first) and before any script.
zend_result OpcacheStartup::PostStartup() noexcept {
  OpcacheStartup* startup = Current();
  if (startup == nullptr) return SUCCESS;
  startup->PutNameBack();
  zend_result (*const earlier)() = startup->earlier_post_startup_;
  return earlier != nullptr ? earlier() : SUCCESS;
}

void OpcacheStartup::PresentKnownName() noexcept {
  if (name_presented_) return;
  // A hook left by an earlier start-up that failed is not called again.
  earlier_post_startup_ =
      *e_.zend_post_startup_cb == PostStartup ? nullptr : *e_.zend_post_startup_cb;
  *e_.zend_post_startup_cb = PostStartup;
  own_name_ = e_.sapi_module->name;
  e_.sapi_module->name = const_cast<char*>(kNameOpcacheKnows);
  name_presented_ = true;
}

void OpcacheStartup::PutNameBack() noexcept {
  if (!name_presented_) return;
  e_.sapi_module->name = own_name_;
  name_presented_ = false;
}

}  // namespace larkspire::php
