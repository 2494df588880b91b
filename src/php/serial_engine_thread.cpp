#include "php/serial_engine_thread.h"

namespace larkspire::php {

SerialEngineThread::SerialEngineThread() : thread_([this] { Loop(); }) {}

SerialEngineThread::~SerialEngineThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_one();
  thread_.join();
}

void SerialEngineThread::Run(const std::function<void()>& work) {
  Job job;
  job.work = &work;
  std::unique_lock lock(mutex_);
  jobs_.push_back(&job);
  queued_.notify_one();
  job.ended.wait(lock, [&] { return job.done; });
  if (job.error) std::rethrow_exception(job.error);
}

void SerialEngineThread::Loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    queued_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping, and nothing left
    Job* job = jobs_.front();
    jobs_.pop_front();
    lock.unlock();
    try {
      (*job->work)();
    } catch (...) {
      job->error = std::current_exception();
    }
    lock.lock();
    // Told under the lock: the waiter cannot return, and take the job off
    // its stack, before this thread is done with it.
    job->done = true;
    job->ended.notify_one();
  }
}

}  // namespace larkspire::php
