#include "php/opcache_startup.h"

#include <cstdlib>
#include <cstring>

#include "php/engine.h"
#include "php/engine_binding.h"

namespace larkspire::php {
namespace {

// A string of the engine's persistent memory, laid out as
// zend_string_init(text, persistent) lays it out; the engine's configuration
// releases it with free().
zend_string* PersistentString(std::string_view text) {
  const std::size_t size = ZEND_MM_ALIGNED_SIZE(_ZSTR_STRUCT_SIZE(text.size()));
  auto* string = static_cast<zend_string*>(std::malloc(size));
  if (string == nullptr) return nullptr;
  GC_SET_REFCOUNT(string, 1);
  GC_TYPE_INFO(string) = GC_STRING | (IS_STR_PERSISTENT << GC_FLAGS_SHIFT);
  ZSTR_H(string) = 0;
  ZSTR_LEN(string) = text.size();
  std::memcpy(ZSTR_VAL(string), text.data(), text.size());
  ZSTR_VAL(string)[text.size()] = '\0';
  return string;
}

}  // namespace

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

// Called by the engine before it reads php.ini, whose values replace these.
void OpcacheStartup::IniDefaults(HashTable* configuration) noexcept {
  OpcacheStartup* startup = Current();
  if (startup == nullptr) return;
  if (startup->own_ini_defaults_ != nullptr) startup->own_ini_defaults_(configuration);
  for (const IniDefault& setting : kOpcacheIniDefaults) {
    zend_string* value = PersistentString(setting.value);
    if (value == nullptr) return;
    zval entry;
    ZVAL_STR(&entry, value);
    startup->e_.zend_hash_str_update(configuration, setting.name.data(), setting.name.size(),
                                     &entry);
  }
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
