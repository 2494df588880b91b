#pragma once
// A value that one thread replaces while others read it: readers take one
// whole, immutable value and keep it as long as they need it.

#include <memory>
#include <utility>

#include "platform/mutex.h"

namespace larkspire::platform {

template <typename T>
class Published {
 public:
  explicit Published(T initial = {}) : value_(std::make_shared<const T>(std::move(initial))) {}

  std::shared_ptr<const T> Load() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return value_;
  }
  void Store(T value) EXCLUDES(mutex_) {
    auto fresh = std::make_shared<const T>(std::move(value));
    MutexLock lock(mutex_);
    value_.swap(fresh);  // the old value goes once the lock is released
  }

 private:
  // Guards value_, held only to copy or swap the pointer. (std::atomic of a
  // shared_ptr in GCC 12's library releases its internal lock in load()
  // without ordering, a data race that ThreadSanitizer reports.)
  mutable Mutex mutex_;
  std::shared_ptr<const T> value_ GUARDED_BY(mutex_);
};

}  // namespace larkspire::platform
