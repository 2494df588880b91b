#include "http/pending_answer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <stdexcept>

#include "http/errors.h"
#include "http/streamed_response.h"
#include "platform/opened_file.h"

namespace larkspire::http {

namespace {

// The entry the path names now is the file already open: opening it again
// would give the same bytes and succeed.
bool SameFile(const struct stat& opened, const struct stat& now) {
  return opened.st_dev == now.st_dev && opened.st_ino == now.st_ino &&
         opened.st_mode == now.st_mode && opened.st_uid == now.st_uid &&
         opened.st_gid == now.st_gid;
}

}  // namespace

PendingAnswer::PendingAnswer(const Response& response, bool head_request) {
  if (response.written) return;  // the handler has sent it all
  header_ = response.HeaderText();
  // A response to HEAD carries the header of the same GET, never its body;
  // a 204 or 304 answer has none to carry.
  if (head_request || response.StatusForbidsContent()) return;
  // A body held in a file (a script's long output) is not read into
  // memory to be sent.
  const Stream* stream = response.body.empty() ? response.body_stream.get() : nullptr;
  const FileBody* file = response.File();
  if (stream != nullptr && stream->Descriptor() >= 0) {
    stream_file_ = stream;
    length_ = static_cast<std::uint64_t>(stream->Size());
  } else if (file != nullptr && file->length > 0) {
    file_ = file;
    offset_ = file->offset;
    length_ = file->length;
  } else {
    body_ = response.BodyInMemory();
  }
}

PendingAnswer::PendingAnswer(std::string bytes, platform::UniqueFd file, std::uint64_t file_offset,
                             std::uint64_t file_length)
    : header_(std::move(bytes)), own_file_(std::move(file)) {
  if (own_file_) {
    offset_ = file_offset;
    length_ = file_length;
  }
}

PendingAnswer::~PendingAnswer() = default;

AnswerRest PendingAnswer::Rest() {
  AnswerRest rest;
  const std::size_t in_memory = header_.size() + body_.size();
  if (sent_ < header_.size()) {
    rest.bytes.assign(header_, sent_);
    rest.bytes.append(body_);
  } else if (sent_ < in_memory) {
    rest.bytes.assign(body_.substr(sent_ - header_.size()));
  }
  if (FromFile() && file_sent_ < length_) {
    rest.file.Reset(::fcntl(Source(), F_DUPFD_CLOEXEC, 0));
    if (!rest.file) throw SocketError::FromErrno(errno);
    rest.file_offset = offset_ + file_sent_;
    rest.file_length = length_ - file_sent_;
  }
  return rest;
}

int PendingAnswer::Source() {
  if (own_file_) return own_file_.Get();
  if (stream_file_ != nullptr) return stream_file_->Descriptor();
  if (source_ != nullptr) return source_->Descriptor();
  // The bytes come from the entry the path names once the header is out:
  // none when it has gone, another file's when it was replaced.
  struct stat now {};
  if (::stat(file_->path.c_str(), &now) != 0) {
    throw std::runtime_error("File \"" + file_->path + "\" not found");
  }
  source_ = file_->file.get();
  if (!SameFile(source_->Status(), now)) {
    replaced_ = std::make_unique<platform::OpenedFile>(file_->path);
    source_ = replaced_.get();
  }
  return source_->Descriptor();
}

// The header has promised `length_` bytes: a file that ends sooner has
// shrunk since.
void PendingAnswer::RaiseEndedEarly() const {
  if (file_ == nullptr) throw std::runtime_error(std::string(kOutputEndedEarly));
  throw std::runtime_error("File \"" + file_->path + "\" ended before its length");
}

bool PendingAnswer::WriteAvailable(Connection& connection) {
  const std::size_t in_memory = header_.size() + body_.size();
  if (sent_ < in_memory) {
    std::string_view header = header_;
    std::string_view body = body_;
    if (sent_ < header.size()) {
      header.remove_prefix(sent_);
    } else {
      body.remove_prefix(sent_ - header.size());
      header = {};
    }
    // With a file to follow, the header is held back briefly to share
    // packets with it.
    sent_ += connection.SendAvailable(header, body, FromFile());
    if (sent_ < in_memory) return false;
  }
  if (!FromFile()) return true;
  const FileSent sent =
      connection.SendFileAvailable(Source(), offset_ + file_sent_, length_ - file_sent_);
  file_sent_ += sent.bytes;
  if (sent.file_ended) RaiseEndedEarly();
  return file_sent_ == length_;
}

}  // namespace larkspire::http
