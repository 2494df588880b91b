#pragma once
// What the load and fault tests talk to: the request handler behind a real
// server component on a loopback port, with an optional PHP runner.

#include "support/handler_site.h"

namespace larkspire::reliability {

using Site = larkspire::testing::HandlerSite;

}  // namespace larkspire::reliability
