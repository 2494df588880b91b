#pragma once
// An answer the handler has completed, on its way to the client: the
// header block, then the body from memory, or from a file (a file body, or
// a body stream held in one) with sendfile(2).
// A connection thread writes what the socket takes at once; the listener's event loop
// writes the rest as the socket becomes writable, so that a client that
// reads slowly holds no thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/connection.h"
#include "http/request.h"
#include "http/response.h"
#include "platform/unique_fd.h"

namespace larkspire::platform {
class OpenedFile;
}

namespace larkspire::http {

// The rest of an answer someone began writing, for another writer to
// finish (Server::AdoptAnswer): `bytes`, then `file_length` bytes of
// `file` from `file_offset` (none when `file` is not open); the request
// and the status it answered, for on_answered; whether the connection ends
// with a lingering close (the client sent more than was read).
struct AnswerRest {
  std::string bytes;
  platform::UniqueFd file;
  std::uint64_t file_offset = 0;
  std::uint64_t file_length = 0;
  Request request;
  int status = 200;
  bool linger = false;
  // on_answered is told once the rest is out; false: it was told already.
  bool tell = true;
};

class PendingAnswer {
 public:
  // The answer to `response` (its header of the same GET and no body for
  // HEAD; no body for 204 and 304; nothing when the handler has written the
  // answer itself). The response must stay where it is, unchanged, while
  // this lives.
  PendingAnswer(const Response& response, bool head_request);
  // The rest of an answer begun elsewhere: `bytes`, then `file_length`
  // bytes of `file` from `file_offset` (none when `file` is not open).
  PendingAnswer(std::string bytes, platform::UniqueFd file, std::uint64_t file_offset,
                std::uint64_t file_length);
  ~PendingAnswer();
  PendingAnswer(const PendingAnswer&) = delete;
  PendingAnswer& operator=(const PendingAnswer&) = delete;

  // Writes what the socket takes now, without waiting; true once the whole
  // answer is out. Puts the socket in non-blocking mode for good when a
  // file is sent. Throws SocketError / PeerClosed when the connection
  // fails, and "File "%s" not found" / "File "%s" ended before its length"
  // when a file body has gone or shrunk once the header is out, or
  // kOutputEndedEarly when a body stream's file is short (the connection
  // must then end rather than look complete).
  bool WriteAvailable(Connection& connection);

  // What is not written yet, for a writer in another process to finish:
  // the bytes not sent, and the part of the file not sent with a
  // descriptor of its own (a duplicate); request, status and linger are
  // left for the caller to fill. Throws as WriteAvailable when a file body
  // has gone, and SocketError when no descriptor is left.
  AnswerRest Rest();

  // Bytes written so far, header included.
  std::uint64_t Sent() const { return sent_ + file_sent_; }

 private:
  bool FromFile() const {
    return file_ != nullptr || stream_file_ != nullptr || own_file_.Get() >= 0;
  }
  // The descriptor the body's bytes come from: a file body's is checked
  // once the header is out.
  int Source();
  [[noreturn]] void RaiseEndedEarly() const;

  std::string header_;
  std::string_view body_;                // in memory: the response's text or stream
  const FileBody* file_ = nullptr;       // or a file (none for HEAD or an empty part)
  const Stream* stream_file_ = nullptr;  // or a body stream held in a file
  platform::UniqueFd own_file_;          // or a file of an answer begun elsewhere
  std::uint64_t offset_ = 0;             // the part of the file sent
  std::uint64_t length_ = 0;
  std::size_t sent_ = 0;         // of header_ and body_
  std::uint64_t file_sent_ = 0;  // of the file's part
  const platform::OpenedFile* source_ = nullptr;
  std::unique_ptr<platform::OpenedFile> replaced_;  // the entry now at the path
};

}  // namespace larkspire::http
