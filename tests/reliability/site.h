#pragma once
// What the load and fault tests talk to: the request handler behind a real
// server on a loopback port, with an optional PHP gateway.

#include "support/handler_site.h"

namespace larkspire::reliability {

using Site = larkspire::testing::HandlerSite;

}  // namespace larkspire::reliability
