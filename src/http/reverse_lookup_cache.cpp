/*
 * Find answers from stored names that are still fresh; otherwise it runs the lookup unlocked and
 * passes the result, even an empty name, to Remember, which locks again to store it.
 */
#include "http/reverse_lookup_cache.h"

#include <utility>

#include "http/connection.h"

namespace larkspire::http {

ReverseLookupCache::ReverseLookupCache()
    : ReverseLookupCache(ReverseLookup, kReverseLookupLifetime, kReverseLookupCapacity) {}

ReverseLookupCache::ReverseLookupCache(Lookup lookup, Clock::duration lifetime,
                                       std::size_t capacity)
    : lookup_(std::move(lookup)), lifetime_(lifetime), capacity_(capacity) {}

std::string ReverseLookupCache::Find(const std::string& ipv4_address) {
  // Taken before the lookup, so a lookup lasting 4 of the 10 seconds leaves the name 6 to live.
  const auto now = Clock::now();
  {
    platform::MutexLock lock(mutex_);
    auto found = entries_.find(ipv4_address);
    if (found != entries_.end() && now < found->second.expires) return found->second.name;
  }
  // Threads that miss the same address together each look it up; the last to store wins.
  std::string name = lookup_(ipv4_address);
  Remember(ipv4_address, name, now);
  return name;
}

void ReverseLookupCache::Remember(const std::string& ipv4_address, const std::string& name,
                                  Clock::time_point now) {
  // Without this check, a capacity of 0 would still keep one entry, inserted after the clear
  // below.
  if (capacity_ == 0 || lifetime_ <= Clock::duration::zero()) return;
  platform::MutexLock lock(mutex_);
  if (entries_.size() >= capacity_ && !entries_.contains(ipv4_address)) {
    std::erase_if(entries_, [&](const auto& entry) { return !(now < entry.second.expires); });
    // Still full of live names: start afresh rather than grow.
    if (entries_.size() >= capacity_) entries_.clear();
  }
  entries_.insert_or_assign(ipv4_address, Entry{name, now + lifetime_});
}

}  // namespace larkspire::http
