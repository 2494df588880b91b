#pragma once
// One thread that runs requests of the engine one after another.

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace larkspire::php {

// The engine built without a resource manager keeps one set of request
// globals for the whole process, so its requests must run one at a time.
// They all run here, back to back, on a thread of their own: a connection
// thread hands its request over and waits for it to end. Handing the
// globals from one connection thread to the next under a lock instead costs
// a wake-up per request, during which no script runs at all.
class SerialEngineThread {
 public:
  SerialEngineThread();
  // Ends the thread; every call of Run must have returned by then.
  ~SerialEngineThread();
  SerialEngineThread(const SerialEngineThread&) = delete;
  SerialEngineThread& operator=(const SerialEngineThread&) = delete;

  // Runs `work` on the thread, after the requests queued before it, and
  // returns when it has ended; what it throws is thrown here.
  void Run(const std::function<void()>& work);

 private:
  struct Job {
    const std::function<void()>* work = nullptr;
    bool done = false;
    std::exception_ptr error;
    std::condition_variable ended;
  };

  void Loop();

  // Guards jobs_ (waiting to run, in order), stopping_ and every queued
  // job's `done`.
  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<Job*> jobs_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the rest exists
};

}  // namespace larkspire::php
