#pragma once
// A text that one thread replaces while others read it (the document root,
// the front controller).

#include <string>

#include "platform/published.h"

namespace larkspire::platform {

using PublishedString = Published<std::string>;

}  // namespace larkspire::platform
