#pragma once
// The response record: what the handler fills in; the session writes it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/dates.h"
#include "http/file_request.h"
#include "http/header_lines.h"
#include "http/stream.h"

namespace larkspire::platform {
class OpenedFile;
}

namespace larkspire::http {

// The status a request is logged with when its client left before it was
// answered (nginx's "client closed request"); never sent.
inline constexpr int kClientClosedStatus = 499;

// A file, or one part of it, sent as a response's body.
struct FileBody {
  std::string path;
  std::unique_ptr<platform::OpenedFile> file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  FileBody();
  ~FileBody();
  FileBody(FileBody&&) noexcept;
  FileBody& operator=(FileBody&&) noexcept;
};

// How the end of a body is told to the client.
enum class BodyFraming {
  kLength,   // Content-Length, when the length is known
  kChunked,  // Transfer-Encoding: chunked, for an HTTP/1.1 client
  kClose,    // the connection's close
};

class Response {
 public:
  // Status 200 "OK", content type "text/html", no length, no body.
  explicit Response(std::string server_software);
  ~Response();
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;

  int Status() const { return status_; }
  // Also sets the reason phrase from the table of reason phrases.
  void SetStatus(int code);
  // Sets the code with a reason phrase of its own (for answers whose phrase
  // the table lacks or words otherwise).
  void SetStatus(int code, std::string_view reason);
  const std::string& Reason() const { return reason_; }
  // 204 and 304 answers carry no content: no body, and neither
  // Content-Length nor Content-Type, whatever the record holds.
  bool StatusForbidsContent() const { return status_ == 204 || status_ == 304; }

  // The body: text, or a stream (a script's output, a built-in icon), or a
  // file (SetFile); at most one of them is set.
  std::string body;
  std::unique_ptr<Stream> body_stream;
  std::string content_type = "text/html";
  std::optional<std::int64_t> content_length;  // unset: the body's length
  std::string cache_control;
  // Extra header lines, written as they stand (a script's, an ETag).
  HeaderLines extra_headers;
  // The raw lines a script sent, in order, before they are mapped.
  HeaderLines script_lines;
  std::string content_range;
  std::string accept_ranges;
  std::string server_software;
  std::string location;
  OptionalTime last_modified;
  // The handler has written the whole answer itself (a script's output
  // sent as it came): nothing is left for the session to write.
  bool written = false;

  // Status 302 and Location.
  void Redirect(const std::string& url);

  // Makes the file at `file_path` the body, opened now: the validators
  // (Last-Modified, ETag), Cache-Control "no-cache", Accept-Ranges and the
  // length. What `request` asks turns the answer into 304 (not modified: no
  // body, no type), 206 (one range: those bytes, with Content-Range) or 416
  // (a range past the end: no body, no type). The content type is the
  // caller's. `opened`, when given, is that file open already. Throws
  // "Cannot open file "%s". %s" when the file cannot be opened.
  void SetFile(const std::string& file_path, const FileRequest& request = {});
  void SetFile(const std::string& file_path, const FileRequest& request,
               std::unique_ptr<platform::OpenedFile> opened);
  // The file the body comes from; none for any other body.
  const FileBody* File() const { return file_.get(); }

  // Another process answers the request (a PHP worker took it with its
  // connection): nothing is written or logged here, and the connection is
  // only closed (its copy there stays open).
  bool handed_over = false;
  // The client left while its request waited, before the answer was begun
  // (a script not started for it): nothing is written, the connection is
  // closed, and the request is told as kClientClosedStatus.
  bool abandoned = false;

  // The header block: status line, header lines, empty line. Every block
  // carries Date: the current time, or the first Date line among the
  // extra ones. Lines that could break the block (IsWritable) are left out.
  // With `framing` other than kLength, no Content-Length.
  std::string HeaderText(BodyFraming framing = BodyFraming::kLength) const;
  // The bytes of a body held in memory (text or stream); empty for a file.
  std::string_view BodyInMemory() const;

 private:
  int status_ = 200;
  std::string reason_ = "OK";
  std::unique_ptr<FileBody> file_;
};

// The answer to a request whose handler failed: status 500 with the
// error's text as its body.
Response InternalErrorResponse(std::string server_software, std::string message);

}  // namespace larkspire::http
