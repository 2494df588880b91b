/*
 * Joins a PHP gateway to the site: its gate and stack size are set before the listener activates,
 * its workers once it runs; a null gateway skips both.
 */
#include "support/php_site.h"

#include <utility>

namespace larkspire::testing {

PhpSite::PhpSite(std::string document_root, php::Gateway* runner,
                 std::chrono::milliseconds idle_timeout, std::string fallback)
    : HandlerSite(document_root, runner, idle_timeout, fallback,
                  [runner](http::Server& server, bool active) {
                    if (runner == nullptr || active) return;
                    server.accept_gate = runner->ProgramGate();
                    server.thread_stack_bytes = runner->ConnectionThreadStackBytes();
                  }) {
  if (runner == nullptr) return;
  php::ServedSite site;
  // The base took copies, so both strings are still whole here.
  site.settings.document_root = std::move(document_root);
  site.settings.fallback = std::move(fallback);
  workers_ = runner->ServeBeside(HttpServer(), std::move(site));
}

PhpSite::~PhpSite() {
  // `workers_` is destroyed before the base's server, so the listener cannot wait for the base's
  // destructor.
  Stop();
  workers_.ForgetServer();
}

}  // namespace larkspire::testing
