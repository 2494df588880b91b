#pragma once
// The program's site on a loopback port with a PHP gateway, and the
// gateway's worker processes (when it has them) serving beside it as they
// do in the program.

#include <chrono>
#include <string>

#include "http/server.h"
#include "php/gateway.h"
#include "support/handler_site.h"

namespace larkspire::testing {

class PhpSite : public HandlerSite {
 public:
  explicit PhpSite(std::string document_root, php::Gateway* runner,
                   std::chrono::milliseconds idle_timeout = http::kIdleTimeout,
                   std::string fallback = {});
  // The listener stops first; what its workers give back afterwards is
  // dropped.
  ~PhpSite();

 private:
  php::SiteWorkers workers_;
};

}  // namespace larkspire::testing
