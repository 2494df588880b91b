#pragma once
// A text that one thread replaces while others read it: readers take one
// whole, immutable value and keep it as long as they need it.

#include <atomic>
#include <memory>
#include <string>

namespace larkspire::platform {

class PublishedString {
 public:
  explicit PublishedString(std::string initial = {})
      : value_(std::make_shared<const std::string>(std::move(initial))) {}

  std::shared_ptr<const std::string> Load() const { return value_.load(std::memory_order_acquire); }
  void Store(std::string value) {
    value_.store(std::make_shared<const std::string>(std::move(value)), std::memory_order_release);
  }

 private:
  std::atomic<std::shared_ptr<const std::string>> value_;
};

}  // namespace larkspire::platform
