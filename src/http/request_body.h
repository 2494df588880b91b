#pragma once
// The body of a request (or a script's output), held once: in memory while
// it is small, in an unlinked temporary file beyond that.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "http/stream.h"
#include "platform/unique_fd.h"

namespace larkspire::http {

// A body that cannot be stored: the text, and the system's error number.
class StoreError : public std::runtime_error {
 public:
  StoreError(const std::string& text, int error_number)
      : std::runtime_error(text), error_number_(error_number) {}
  int ErrorNumber() const { return error_number_; }

 private:
  int error_number_;
};

// Bytes of a body kept in memory; a longer body moves to a file.
inline constexpr std::size_t kBodyMemoryBytes = std::size_t{1} << 20;

// A seekable stream in memory up to kBodyMemoryBytes; once it grows beyond,
// its bytes go to a temporary file with no name (O_TMPFILE in the system's
// temporary folder, $TMPDIR or /tmp), gone with the stream. Writing throws
// StoreError "<failure_text> <system's text>" ("Cannot store the request
// body. No space left on device") when no file can be made or written.
class RequestBody final : public Stream {
 public:
  // `failure_text` outlives the body (a literal).
  explicit RequestBody(std::string_view failure_text = "Cannot store the request body.")
      : failure_text_(failure_text) {}
  // A body already in a file of `size` bytes (handed over by another
  // process), read from its start.
  RequestBody(platform::UniqueFd file, std::int64_t size);
  ~RequestBody() override;
  RequestBody(const RequestBody&) = delete;
  RequestBody& operator=(const RequestBody&) = delete;

  std::int64_t Size() const override { return size_; }
  std::int64_t Position() const override { return position_; }
  void Seek(std::int64_t position) override;
  std::size_t Read(void* buffer, std::size_t count) override;
  std::size_t Write(const void* data, std::size_t count) override;
  // The whole content; a body in a file is mapped for it.
  std::string_view View() const override;
  int Descriptor() const override { return file_ ? file_.Get() : -1; }

  // The body is in memory (not in a file).
  bool InMemory() const { return !file_; }

 private:
  void MoveToFile();
  void Unmap() const;

  std::string_view failure_text_;
  std::string memory_;
  platform::UniqueFd file_;
  std::int64_t size_ = 0;
  std::int64_t position_ = 0;
  // The file's mapping made by View, dropped by the next write.
  mutable void* mapping_ = nullptr;
  mutable std::size_t mapping_size_ = 0;
};

}  // namespace larkspire::http
