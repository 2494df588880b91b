/*
 * Runs a callable on a POSIX thread whose stack size the caller picks. The constructor moves the
 * callable to the heap and hands it to RunThread, which frees it when the run ends. started_ says
 * whether thread_ still names a thread to join; a move passes that duty on, and destruction or
 * assignment blocks until it is met.
 */
#include "http/sized_thread.h"

#include <climits>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

namespace larkspire::http {

namespace {

// The thread's start, a C callback: nothing may leave it as an exception.
void* RunThread(void* argument) {
  std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(argument));
  try {
    (*run)();
  } catch (...) {
    std::terminate();  // as std::thread does with an escaping exception
  }
  return nullptr;
}

// The attributes of a thread with a stack of `stack_bytes` (0: the default).
class ThreadAttributes {
 public:
  explicit ThreadAttributes(std::size_t stack_bytes) {
    if (int error = ::pthread_attr_init(&attributes_); error != 0) {
      throw std::system_error(error, std::system_category(), "pthread_attr_init");
    }
    if (stack_bytes == 0) return;
    const auto least = static_cast<std::size_t>(PTHREAD_STACK_MIN);
    // pthread_attr_setstacksize refuses a size below the minimum with EINVAL, so a small request
    // is raised instead of failing.
    if (stack_bytes < least) stack_bytes = least;
    // A constructor that throws gets no destructor call, so a failure here must destroy the
    // attributes itself.
    if (int error = ::pthread_attr_setstacksize(&attributes_, stack_bytes); error != 0) {
      ::pthread_attr_destroy(&attributes_);
      throw std::system_error(error, std::system_category(), "pthread_attr_setstacksize");
    }
  }
  ~ThreadAttributes() { ::pthread_attr_destroy(&attributes_); }
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;
  const pthread_attr_t* Get() const { return &attributes_; }

 private:
  pthread_attr_t attributes_{};
};

}  // namespace

SizedThread::SizedThread(std::size_t stack_bytes, std::function<void()> run) {
  ThreadAttributes attributes(stack_bytes);
  auto owned = std::make_unique<std::function<void()>>(std::move(run));
  if (int error = ::pthread_create(&thread_, attributes.Get(), RunThread, owned.get());
      error != 0) {
    throw std::system_error(error, std::system_category(), "pthread_create");
  }
  // Released only after success: when the create fails, `owned` still frees the callable.
  owned.release();  // the thread's now
  started_ = true;
}

SizedThread::~SizedThread() { Join(); }

SizedThread::SizedThread(SizedThread&& other) noexcept
    : thread_(other.thread_), started_(std::exchange(other.started_, false)) {}

SizedThread& SizedThread::operator=(SizedThread&& other) noexcept {
  if (this != &other) {
    // Overwriting the handle first would leave the old thread with nobody to join it.
    Join();
    thread_ = other.thread_;
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

void SizedThread::Join() {
  if (!started_) return;
  ::pthread_join(thread_, nullptr);
  started_ = false;
}

}  // namespace larkspire::http
