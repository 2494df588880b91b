/*
 * Keeps a body's bytes behind one position that Seek, Read and Write share. Bytes collect in a
 * string until a write would end past kBodyMemoryBytes; MoveToFile then copies them to a file, and
 * whether file_ is set decides which store the later calls use. File reads and writes pass
 * explicit offsets, so the descriptor's own offset plays no part. A view from View is good only
 * until the next Write or the body's destruction, since either can free the bytes under it.
 */
#include "http/request_body.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "platform/error_text.h"

namespace larkspire::http {

namespace {

[[noreturn]] void FailToStore(std::string_view failure_text, int error_number) {
  throw StoreError(std::string(failure_text) + " " + platform::SystemErrorText(error_number),
                   error_number);
}

std::string TemporaryFolder() {
  const char* folder = std::getenv("TMPDIR");
  return folder != nullptr && *folder != '\0' ? folder : "/tmp";
}

// A file with no name in the temporary folder; where the file system cannot
// make one, a named file removed at once.
platform::UniqueFd OpenUnnamedFile(std::string_view failure_text) {
  const std::string folder = TemporaryFolder();
  platform::UniqueFd unnamed(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (unnamed) return unnamed;
  // mkostemp replaces the X's in this string, so it must be writable, and unlink then gets the
  // name really created.
  std::string name = folder + "/larkspire-body-XXXXXX";
  platform::UniqueFd named(::mkostemp(name.data(), O_CLOEXEC));
  if (!named) FailToStore(failure_text, errno);
  ::unlink(name.c_str());
  return named;
}

void WriteAt(int fd, const char* data, std::size_t count, std::int64_t offset,
             std::string_view failure_text) {
  while (count > 0) {
    ssize_t written = ::pwrite(fd, data, count, offset);
    if (written < 0) {
      if (errno == EINTR) continue;
      FailToStore(failure_text, errno);
    }
    // pwrite may store fewer bytes than asked, so the loop goes on from where it stopped.
    data += written;
    count -= static_cast<std::size_t>(written);
    offset += written;
  }
}

}  // namespace

RequestBody::RequestBody(platform::UniqueFd file, std::int64_t size)
    : failure_text_("Cannot store the request body."), file_(std::move(file)), size_(size) {}

RequestBody::~RequestBody() { Unmap(); }

void RequestBody::Seek(std::int64_t position) {
  // With 10 bytes stored, Seek(50) gives 10. Read relies on this for a count that is not negative,
  // and Write for leaving no gap.
  position_ = std::clamp<std::int64_t>(position, 0, size_);
}

std::size_t RequestBody::Read(void* buffer, std::size_t count) {
  auto left = static_cast<std::size_t>(size_ - position_);
  count = std::min(count, left);
  if (count == 0) return 0;
  if (InMemory()) {
    std::memcpy(buffer, memory_.data() + position_, count);
  } else {
    ssize_t got;
    do {
      got = ::pread(file_.Get(), buffer, count, position_);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return 0;
    count = static_cast<std::size_t>(got);
  }
  position_ += static_cast<std::int64_t>(count);
  return count;
}

std::size_t RequestBody::Write(const void* data, std::size_t count) {
  const auto* bytes = static_cast<const char*>(data);
  const std::int64_t end = position_ + static_cast<std::int64_t>(count);
  // A write of 10 bytes at 1048570 would end at 1048580, past 1048576, so the move comes first;
  // one ending exactly at the limit stays in memory.
  if (InMemory() && end > static_cast<std::int64_t>(kBodyMemoryBytes)) MoveToFile();
  // A mapping keeps the length it was made with; dropping it makes the next View cover the new
  // size.
  Unmap();
  if (InMemory()) {
    if (end > static_cast<std::int64_t>(memory_.size()))
      memory_.resize(static_cast<std::size_t>(end));
    std::memcpy(memory_.data() + position_, bytes, count);
  } else {
    WriteAt(file_.Get(), bytes, count, position_, failure_text_);
  }
  // Reached only once the bytes are stored: a throw above leaves position and size unchanged.
  position_ = end;
  // Overwriting 4 bytes at the start of a 10-byte body leaves its size at 10.
  size_ = std::max(size_, end);
  return count;
}

std::string_view RequestBody::View() const {
  if (InMemory()) return std::string_view(memory_.data(), static_cast<std::size_t>(size_));
  // mmap refuses a length of zero.
  if (size_ == 0) return {};
  if (mapping_ == nullptr) {
    void* mapped =
        ::mmap(nullptr, static_cast<std::size_t>(size_), PROT_READ, MAP_SHARED, file_.Get(), 0);
    if (mapped == MAP_FAILED) FailToStore(failure_text_, errno);
    mapping_ = mapped;
    mapping_size_ = static_cast<std::size_t>(size_);
  }
  return std::string_view(static_cast<const char*>(mapping_), mapping_size_);
}

void RequestBody::MoveToFile() {
  // Taken only once it holds the bytes: a failed move leaves them in memory.
  platform::UniqueFd file = OpenUnnamedFile(failure_text_);
  WriteAt(file.Get(), memory_.data(), static_cast<std::size_t>(size_), 0, failure_text_);
  file_ = std::move(file);
  std::string().swap(memory_);  // the memory goes back at once
}

void RequestBody::Unmap() const {
  if (mapping_ == nullptr) return;
  ::munmap(mapping_, mapping_size_);
  mapping_ = nullptr;
  mapping_size_ = 0;
}

}  // namespace larkspire::http
