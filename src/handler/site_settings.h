#pragma once
// What a profile sets of the site: read whole by each request, replaced
// whole at a profile switch.

#include <string>

#include "handler/allowed_hosts.h"

namespace larkspire::handler {

struct SiteSettings {
  // The document root: absolute, without a trailing "/".
  std::string document_root;
  // The front controller: a ".php" file's path under the root, run for
  // paths that name nothing; empty: none.
  std::string fallback;
  // The PHP settings of every script's request, as php.ini lines
  // ("name=value", one a line); empty: none.
  std::string php_settings;
  // The host names served (this machine's are filled in by Site::Store).
  AllowedHosts allowed_hosts;
};

}  // namespace larkspire::handler
