#pragma once
// A joinable thread with a stack of a given size (std::thread takes the
// system's default, which a script of the thread-safe PHP engine may
// outgrow).

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace larkspire::http {

class SizedThread {
 public:
  SizedThread() = default;
  // Starts `run` on a new thread with a stack of `stack_bytes` (0: the
  // system's default). Throws std::system_error when no thread can be made.
  SizedThread(std::size_t stack_bytes, std::function<void()> run);
  // A thread still joinable is joined.
  ~SizedThread();
  SizedThread(SizedThread&& other) noexcept;
  SizedThread& operator=(SizedThread&& other) noexcept;
  SizedThread(const SizedThread&) = delete;
  SizedThread& operator=(const SizedThread&) = delete;

  bool Joinable() const { return started_; }
  void Join();

 private:
  pthread_t thread_{};
  bool started_ = false;
};

}  // namespace larkspire::http
