#include "php/worker_board.h"

#include <sys/eventfd.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <stdexcept>

#include "platform/error_text.h"
#include "platform/event_fd.h"

namespace larkspire::php {

namespace {

std::int64_t MonotonicNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

constexpr std::size_t kScriptNameBytes = 480;

}  // namespace

// Every field a process reads while another writes is atomic and lock-free
// (a process may die at any point: no lock could be held across that).
// Each slot has a cache line of its own (its worker writes it at every
// request; the others only read it), and the slots looked at go only up
// to the highest ever claimed, so a look costs a few lines. The script
// names lie apart: one is written by its worker only while the slot is
// busy and read by the program only once that worker has died.
struct alignas(64) WorkerBoard::Slot {
  std::atomic<std::uint32_t> state{0};
  std::atomic<pid_t> pid{0};
  std::atomic<std::int64_t> busy_since_ns{0};
  std::atomic<bool> answer_begun{false};
};

struct WorkerBoard::Page {
  std::atomic<std::uint64_t> max_requests{0};
  std::atomic<std::uint64_t> max_memory_bytes{WorkerLimits{}.max_memory_bytes};
  // One past the highest slot ever claimed.
  std::atomic<std::uint32_t> slots_used{0};
  // A worker has written the eventfd since the program last looked: the
  // others need not (one write per look, not one per busy request).
  std::atomic<bool> wake_written{false};
  Slot slots[kWorkerSlots];
  char scripts[kWorkerSlots][kScriptNameBytes];

  std::span<Slot> Used() { return {slots, std::min<std::size_t>(slots_used.load(), kWorkerSlots)}; }
  std::span<const Slot> Used() const {
    return {slots, std::min<std::size_t>(slots_used.load(), kWorkerSlots)};
  }
};

static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

WorkerBoard::WorkerBoard() {
  void* memory =
      ::mmap(nullptr, sizeof(Page), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    throw std::runtime_error("Cannot share the workers' board. " +
                             platform::SystemErrorText(errno));
  }
  page_ = std::construct_at(static_cast<Page*>(memory));
  wake_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) {
    const int error = errno;
    ::munmap(page_, sizeof(Page));
    throw std::runtime_error("Cannot share the workers' board. " +
                             platform::SystemErrorText(error));
  }
}

WorkerBoard::~WorkerBoard() { ::munmap(page_, sizeof(Page)); }

int WorkerBoard::Claim(pid_t pid) {
  for (std::size_t i = 0; i < kWorkerSlots; ++i) {
    Slot& slot = page_->slots[i];
    std::uint32_t empty = static_cast<std::uint32_t>(State::kEmpty);
    if (!slot.state.compare_exchange_strong(empty, static_cast<std::uint32_t>(State::kBusy))) {
      continue;
    }
    slot.pid = pid;
    slot.busy_since_ns = MonotonicNs();
    page_->scripts[i][0] = '\0';
    std::uint32_t used = page_->slots_used.load();
    while (used < i + 1 && !page_->slots_used.compare_exchange_weak(used, i + 1)) {
    }
    own_slot_ = static_cast<int>(i);
    return own_slot_;
  }
  return -1;
}

void WorkerBoard::MarkFree(int slot) {
  if (slot < 0) return;
  page_->slots[slot].state.store(static_cast<std::uint32_t>(State::kFree));
}

void WorkerBoard::MarkBusy(int slot) {
  if (slot < 0) return;
  Slot& mine = page_->slots[slot];
  mine.busy_since_ns.store(MonotonicNs(), std::memory_order_relaxed);
  mine.answer_begun.store(false, std::memory_order_relaxed);
  page_->scripts[slot][0] = '\0';
  mine.state.store(static_cast<std::uint32_t>(State::kBusy));
  for (const Slot& other : page_->Used()) {
    if (other.state.load() == static_cast<std::uint32_t>(State::kFree)) return;
  }
  if (page_->wake_written.exchange(true)) return;
  platform::NotifyEventFd(wake_.Get());
}

void WorkerBoard::NameScript(int slot, std::string_view script) {
  if (slot < 0) return;
  char* name = page_->scripts[slot];
  const std::size_t length = std::min(script.size(), kScriptNameBytes - 1);
  std::memcpy(name, script.data(), length);
  name[length] = '\0';
}

void WorkerBoard::WakeTaken() { page_->wake_written.store(false); }

void WorkerBoard::MarkAnswerBegun() {
  if (own_slot_ >= 0) page_->slots[own_slot_].answer_begun.store(true);
}

WorkerLimits WorkerBoard::Limits() const {
  return WorkerLimits{.max_requests = page_->max_requests.load(std::memory_order_relaxed),
                      .max_memory_bytes = page_->max_memory_bytes.load(std::memory_order_relaxed)};
}

void WorkerBoard::SetLimits(const WorkerLimits& limits) {
  page_->max_requests.store(limits.max_requests);
  page_->max_memory_bytes.store(limits.max_memory_bytes);
}

void WorkerBoard::Leave(int slot) {
  if (slot < 0) return;
  Slot& mine = page_->slots[slot];
  mine.pid = 0;
  mine.state.store(static_cast<std::uint32_t>(State::kEmpty));
}

bool WorkerBoard::AllHeld(std::chrono::nanoseconds held,
                          std::chrono::steady_clock::time_point* next_look) const {
  const std::int64_t now = MonotonicNs();
  std::int64_t youngest = -1;  // the latest start of a busy worker
  for (const Slot& slot : page_->Used()) {
    const auto state = static_cast<State>(slot.state.load());
    if (state == State::kEmpty) continue;
    if (state == State::kFree) return false;
    youngest = std::max(youngest, slot.busy_since_ns.load(std::memory_order_relaxed));
  }
  if (youngest < 0) return true;  // no worker at all
  const std::int64_t ready_at = youngest + held.count();
  if (ready_at <= now) return true;
  if (next_look != nullptr) {
    *next_look = std::chrono::steady_clock::now() + std::chrono::nanoseconds(ready_at - now);
  }
  return false;
}

std::vector<pid_t> WorkerBoard::BusyPids() const {
  std::vector<pid_t> pids;
  for (const Slot& slot : page_->Used()) {
    if (slot.state.load() == static_cast<std::uint32_t>(State::kBusy) && slot.pid.load() > 0) {
      pids.push_back(slot.pid.load());
    }
  }
  return pids;
}

bool WorkerBoard::BusyWith(pid_t pid, std::string* script, bool* answer_begun) const {
  const std::span<const Slot> used = page_->Used();
  for (std::size_t i = 0; i < used.size(); ++i) {
    const Slot& slot = used[i];
    if (slot.pid.load() != pid) continue;
    if (slot.state.load() != static_cast<std::uint32_t>(State::kBusy)) return false;
    const char* name = page_->scripts[i];
    if (script != nullptr) script->assign(name, ::strnlen(name, kScriptNameBytes));
    if (answer_begun != nullptr) *answer_begun = slot.answer_begun.load();
    return true;
  }
  return false;
}

std::int64_t WorkerBoard::RequestMark(pid_t pid) const {
  for (const Slot& slot : page_->Used()) {
    if (slot.pid.load() != pid) continue;
    if (slot.state.load() != static_cast<std::uint32_t>(State::kBusy)) return 0;
    return slot.busy_since_ns.load();
  }
  return 0;
}

void WorkerBoard::Forget(pid_t pid) {
  for (Slot& slot : page_->Used()) {
    if (slot.pid.load() != pid) continue;
    slot.pid = 0;
    slot.state.store(static_cast<std::uint32_t>(State::kEmpty));
  }
}

}  // namespace larkspire::php
