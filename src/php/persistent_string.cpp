/*
 * Builds strings in malloc memory with the engine's own string layout and puts them into its
 * configuration table as directive values.
 */
#include "php/persistent_string.h"

#include <cstdlib>
#include <cstring>

#include "php/engine.h"
#include "php/engine_binding.h"

namespace larkspire::php {

zend_string* PersistentString(std::string_view text) {
  // Header, text and closing zero, rounded up to the engine's alignment: on a 64-bit build, 5
  // characters take 24 + 5 + 1 = 30 bytes, so 32.
  const std::size_t size = ZEND_MM_ALIGNED_SIZE(_ZSTR_STRUCT_SIZE(text.size()));
  auto* string = static_cast<zend_string*>(std::malloc(size));
  if (string == nullptr) return nullptr;
  GC_SET_REFCOUNT(string, 1);
  GC_TYPE_INFO(string) = GC_STRING | (IS_STR_PERSISTENT << GC_FLAGS_SHIFT);
  // Zero marks the hash as not yet computed.
  ZSTR_H(string) = 0;
  ZSTR_LEN(string) = text.size();
  std::memcpy(ZSTR_VAL(string), text.data(), text.size());
  ZSTR_VAL(string)[text.size()] = '\0';
  return string;
}

bool SetConfigurationDefault(HashTable* configuration, std::string_view name,
                             std::string_view value) {
  // Looked up before the string is made, so that a missing entry point returns false with nothing
  // to free.
  const auto update = EntryPoints().zend_hash_str_update;
  if (update == nullptr) return false;
  zend_string* text = PersistentString(value);
  if (text == nullptr) return false;
  zval entry;
  ZVAL_STR(&entry, text);
  // The table takes over the string's one reference, so it is not released here.
  update(configuration, name.data(), name.size(), &entry);
  return true;
}

}  // namespace larkspire::php
