#pragma once
// Strings handed to the engine to keep in its persistent memory.

#include <string_view>

#include "php/engine_api.h"

namespace larkspire::php {

// A string of the engine's persistent memory, laid out as
// zend_string_init(text, persistent) lays it out; the engine releases it
// with free(). Null when there is no memory for it.
zend_string* PersistentString(std::string_view text);

// Sets the configuration directive `name` to `value` in the engine's
// configuration (the table php.ini fills), as a server's ini_defaults sets
// its defaults; false when there is no memory for it.
bool SetConfigurationDefault(HashTable* configuration, std::string_view name,
                             std::string_view value);

}  // namespace larkspire::php
