#pragma once
// The one owner of a file descriptor: it closes the descriptor exactly
// once, when the owner goes or is given another.

namespace larkspire::platform {

class UniqueFd {
 public:
  // Owns nothing.
  UniqueFd() noexcept = default;
  // Takes `fd`; a negative one is nothing to own.
  explicit UniqueFd(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}
  ~UniqueFd() { Reset(); }

  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    Reset(other.Release());  // a move into itself keeps the descriptor
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  // The descriptor, still owned here; -1 when none is.
  int Get() const noexcept { return fd_; }
  bool Valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return Valid(); }

  // Gives the descriptor up without closing it: the caller owns it now.
  [[nodiscard]] int Release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Closes the descriptor owned (if any) and takes `fd` instead. Closing
  // leaves errno as it was, so an error path may close and then report.
  void Reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

}  // namespace larkspire::platform
