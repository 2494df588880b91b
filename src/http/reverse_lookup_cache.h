#pragma once
// Host names of peer addresses, remembered for a short while.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>

#include "platform/mutex.h"

namespace larkspire::http {

// How long a looked-up name is reused before the address is looked up again.
inline constexpr std::chrono::seconds kReverseLookupLifetime{10};
// Most addresses remembered at once.
inline constexpr std::size_t kReverseLookupCapacity = 1024;

// A reverse lookup reads the hosts file (or asks a name server) each time;
// a browser opens many connections from one address in a short while, so
// the name found is kept for kReverseLookupLifetime. Safe to use from
// several threads; the lookup itself runs outside the lock.
class ReverseLookupCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Lookup = std::function<std::string(const std::string& ipv4_address)>;

  ReverseLookupCache();
  ReverseLookupCache(Lookup lookup, Clock::duration lifetime, std::size_t capacity);

  // The name of the address, as ReverseLookup gives it; empty when none.
  std::string Find(const std::string& ipv4_address) EXCLUDES(mutex_);

 private:
  struct Entry {
    std::string name;
    Clock::time_point expires;
  };
  void Remember(const std::string& ipv4_address, const std::string& name, Clock::time_point now)
      EXCLUDES(mutex_);

  Lookup lookup_;
  Clock::duration lifetime_;
  std::size_t capacity_;
  platform::Mutex mutex_;  // guards entries_
  // The names found, by address.
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mutex_);
};

}  // namespace larkspire::http
