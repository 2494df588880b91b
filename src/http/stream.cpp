/*
 * Both in-memory streams share one way of moving and reading: a seek is clamped to the content,
 * and a read copies from the position and advances it by what was copied. Writes go to the
 * growable stream alone, overwriting from the position.
 */
#include "http/stream.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace larkspire::http {

namespace {

std::int64_t ClampPosition(std::int64_t position, std::int64_t size) {
  return std::clamp<std::int64_t>(position, 0, size);
}

std::size_t CopyOut(std::string_view bytes, std::int64_t& position, void* buffer,
                    std::size_t count) {
  auto start = static_cast<std::size_t>(position);
  // Also covers a position left past the end by a string shortened through Bytes(); the
  // subtraction below would wrap around.
  if (start >= bytes.size()) return 0;
  std::size_t taken = std::min(count, bytes.size() - start);
  std::memcpy(buffer, bytes.data() + start, taken);
  position += static_cast<std::int64_t>(taken);
  return taken;
}

}  // namespace

void MemoryStream::Seek(std::int64_t position) { position_ = ClampPosition(position, Size()); }

std::size_t MemoryStream::Read(void* buffer, std::size_t count) {
  return CopyOut(bytes_, position_, buffer, count);
}

std::size_t MemoryStream::Write(const void* data, std::size_t count) {
  auto start = static_cast<std::size_t>(position_);
  // With 10 bytes held and the position at 8, writing 5 grows the string to 13 and replaces the
  // last two.
  if (bytes_.size() < start + count) bytes_.resize(start + count);
  std::memcpy(bytes_.data() + start, data, count);
  position_ += static_cast<std::int64_t>(count);
  return count;
}

void ReadOnlyMemoryStream::Seek(std::int64_t position) {
  position_ = ClampPosition(position, Size());
}

std::size_t ReadOnlyMemoryStream::Read(void* buffer, std::size_t count) {
  return CopyOut(bytes_, position_, buffer, count);
}

std::size_t ReadOnlyMemoryStream::Write(const void*, std::size_t) {
  throw std::logic_error("Stream is read-only");
}

}  // namespace larkspire::http
