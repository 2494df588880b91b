#pragma once
// Byte streams held by the request and response records.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace larkspire::http {

// A seekable stream of bytes: in memory (a script's output, a built-in
// icon) or in a file (a large request body, RequestBody). View() gives the
// whole content in one piece either way; a file's is mapped for it.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual std::int64_t Size() const = 0;
  virtual std::int64_t Position() const = 0;
  virtual void Seek(std::int64_t position) = 0;
  // Copies up to `count` bytes from the current position; returns how many.
  virtual std::size_t Read(void* buffer, std::size_t count) = 0;
  // Writes at the current position; returns how many bytes were taken.
  virtual std::size_t Write(const void* data, std::size_t count) = 0;
  // The whole content, from its first byte.
  virtual std::string_view View() const = 0;
  // The open file holding the content, for sendfile(2); -1 while the bytes
  // are in memory.
  virtual int Descriptor() const { return -1; }
};

// A growable stream that owns its bytes.
class MemoryStream final : public Stream {
 public:
  MemoryStream() = default;
  explicit MemoryStream(std::string bytes) : bytes_(std::move(bytes)) {}

  std::int64_t Size() const override { return static_cast<std::int64_t>(bytes_.size()); }
  std::int64_t Position() const override { return position_; }
  void Seek(std::int64_t position) override;
  std::size_t Read(void* buffer, std::size_t count) override;
  std::size_t Write(const void* data, std::size_t count) override;
  std::string_view View() const override { return bytes_; }

  std::string& Bytes() { return bytes_; }

 private:
  std::string bytes_;
  std::int64_t position_ = 0;
};

// A read-only stream over bytes that outlive it (the built-in icons).
class ReadOnlyMemoryStream final : public Stream {
 public:
  explicit ReadOnlyMemoryStream(std::string_view bytes) : bytes_(bytes) {}

  std::int64_t Size() const override { return static_cast<std::int64_t>(bytes_.size()); }
  std::int64_t Position() const override { return position_; }
  void Seek(std::int64_t position) override;
  std::size_t Read(void* buffer, std::size_t count) override;
  // Always throws: the stream is read-only.
  std::size_t Write(const void* data, std::size_t count) override;
  std::string_view View() const override { return bytes_; }

 private:
  std::string_view bytes_;
  std::int64_t position_ = 0;
};

}  // namespace larkspire::http
