#pragma once
// Many loopback clients driven from one thread, and the checks the load
// tests share.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_support.h"

namespace larkspire::reliability {

struct Exchange {
  std::string request;
  larkspire::testing::RawResponse response;
  bool connected = false;  // the connection was established
  bool closed = false;     // the server closed it (EOF or reset) in time
};

// Connects one client per request, all of them, before any sends a byte;
// then every client sends its request and reads until the server closes.
// Everything is bounded by `timeout`. `accepted`, when given, says how many
// connections the server holds: clients then connect only a few ahead of
// it, and the result is how many it held at once before the first request
// went out (otherwise: how many connected).
std::size_t ExchangeAll(std::uint16_t port, std::vector<Exchange>& exchanges,
                         std::chrono::milliseconds timeout,
                         const std::function<std::size_t()>& accepted = {});

// A plain "GET target" with Host and Connection: close.
std::string GetRequest(std::string_view target);

// The response is whole: status `code`, a Content-Length that the body
// matches, and (when given) exactly `body`. Empty when it is; otherwise
// what is wrong.
std::string Incomplete(const larkspire::testing::RawResponse& response, int code,
                       const std::string* body = nullptr);

// Raises this process's limit of open descriptors to at least `wanted`
// (up to the hard limit); returns the limit now in force.
std::size_t RaiseDescriptorLimit(std::size_t wanted);

// A client whose socket is reset (not closed gracefully) when it goes.
void SetResetOnClose(int fd);

}  // namespace larkspire::reliability
