#include "http/session.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <stdexcept>

#include "http/dates.h"
#include "http/errors.h"
#include "http/mime_types.h"
#include "http/request_reader.h"
#include "http/streamed_response.h"
#include "platform/error_output.h"
#include "platform/opened_file.h"

namespace larkspire::http {

namespace {

// How long, and how much, a closing connection still reads and discards
// from its client after the response.
constexpr std::chrono::milliseconds kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 64 * 1024;

class ConnectionByteSource final : public ByteSource {
 public:
  explicit ConnectionByteSource(Connection& connection) : connection_(connection) {}
  std::size_t Receive(char* buffer, std::size_t size) override {
    return connection_.Receive(buffer, size);
  }
  void Send(std::string_view bytes) override { connection_.Write(bytes); }

 private:
  Connection& connection_;
};

// The entry the path names now is the file already open: opening it again
// would give the same bytes and succeed.
bool SameFile(const struct stat& opened, const struct stat& now) {
  return opened.st_dev == now.st_dev && opened.st_ino == now.st_ino &&
         opened.st_mode == now.st_mode && opened.st_uid == now.st_uid &&
         opened.st_gid == now.st_gid;
}

// Runs the handler, whatever the method: it alone knows what the method
// can do with the document. An error from it becomes a 500 answer: the
// handler only describes the answer, so nothing has been written yet.
Response Answer(Connection& connection, Request& request, const SessionSettings& settings) {
  Response response(settings.server_software);
  if (!settings.handler) return response;
  std::string failure;
  try {
    settings.handler(connection, request, response);
    return response;
  } catch (const SocketError&) {
    throw;  // the connection has failed: it is closed without an answer
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "Unknown error";
  }
  return InternalErrorResponse(settings.server_software, std::move(failure));
}

// Half-closes, then reads and drops what the client still sends, for a
// bounded while, so that unread request bytes do not turn the close into a
// reset that could destroy the response on its way.
void LingeringClose(int socket) {
  ::shutdown(socket, SHUT_WR);
  auto deadline = std::chrono::steady_clock::now() + kLingerTime;
  std::size_t discarded = 0;
  char buffer[8192];
  while (discarded < kLingerBytes) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd waiting{socket, POLLIN, 0};
    int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t got = ::recv(socket, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
    discarded += static_cast<std::size_t>(got);
  }
}

constexpr std::string_view kUriTooLongPage =
    "<HTML><HEAD><TITLE>414 URI Too Long</TITLE></HEAD><BODY><H1>URI Too Long</H1>The "
    "requested address is longer than this server accepts.<P><HR><ADDRESS>larkspire by "
    "QUON</ADDRESS></BODY></HTML>";
constexpr std::string_view kHeaderFieldsTooLargePage =
    "<HTML><HEAD><TITLE>431 Request Header Fields Too Large</TITLE></HEAD><BODY><H1>Request "
    "Header Fields Too Large</H1>Your browser sent a header line, or a header, larger than "
    "this server accepts.<P><HR><ADDRESS>larkspire by QUON</ADDRESS></BODY></HTML>";

// The answer to a body over the limit.
std::string PayloadTooLarge(const SessionSettings& settings) {
  std::string answer =
      "HTTP/1.1 413 Payload Too Large\r\nConnection: close\r\nContent-Length: 0\r\nDate: ";
  answer.append(CurrentHttpDate()).append("\r\n");
  if (!settings.server_software.empty()) answer += "Server: " + settings.server_software + "\r\n";
  return answer + "\r\n";
}

// A request the server answers itself with an error: a small page naming
// the status.
Response ErrorAnswer(const SessionSettings& settings, int status) {
  Response response(settings.server_software);
  response.SetStatus(status);
  const std::string title = std::to_string(status) + " " + response.Reason();
  response.body =
      "<html><head><title>" + title + "</title></head><body><h1>" + title + "</h1></body></html>";
  return response;
}

// The answer to a head over its limits (the limits stay: a line or a
// header that large is no real browser's), a small page in the style of
// the server's others.
Response HeadTooLarge(const SessionSettings& settings, ReadStatus status) {
  const bool uri = status == ReadStatus::kUriTooLong;
  Response response(settings.server_software);
  response.SetStatus(uri ? 414 : 431, uri ? "URI Too Long" : "Request Header Fields Too Large");
  response.content_type = kGeneratedPageType;
  response.body = uri ? kUriTooLongPage : kHeaderFieldsTooLargePage;
  return response;
}

}  // namespace

void WriteResponse(Connection& connection, Response& response, bool head_request) {
  if (response.written) return;
  const std::string header = response.HeaderText();
  const FileBody* file = response.File();
  // A response to HEAD carries the header of the same GET, never its body;
  // a 204 or 304 answer has none to carry.
  const bool without_body = head_request || response.StatusForbidsContent();
  // A body held in a file (a script's long output) is not read into
  // memory to be sent.
  const Stream* stream = response.body.empty() ? response.body_stream.get() : nullptr;
  if (!without_body && stream != nullptr && stream->Descriptor() >= 0) {
    connection.WritePart(header);
    return SendStreamFile(connection, *stream);
  }
  if (without_body || file == nullptr || file->length == 0) {
    connection.Write(header, without_body ? std::string_view() : response.BodyInMemory());
    return;
  }
  connection.WritePart(header);  // held back briefly to share packets with the file
  // The bytes come from the entry the path names once the header is out:
  // none when it has gone, another file's when it was replaced.
  struct stat now {};
  if (::stat(file->path.c_str(), &now) != 0) {
    throw std::runtime_error("File \"" + file->path + "\" not found");
  }
  std::unique_ptr<platform::OpenedFile> replaced;
  const platform::OpenedFile* source = file->file.get();
  if (!SameFile(source->Status(), now)) {
    replaced = std::make_unique<platform::OpenedFile>(file->path);
    source = replaced.get();
  }
  // The header has promised `length` bytes: a file that ends sooner has
  // shrunk since, and the connection must end rather than look complete.
  if (connection.SendFileRange(source->Descriptor(), file->offset, file->length) != file->length) {
    throw std::runtime_error("File \"" + file->path + "\" ended before its length");
  }
}

void ServeSession(Connection& connection, const SessionSettings& settings) noexcept {
  try {
    ConnectionByteSource source(connection);
    Request request;
    RequestReader reader(source, settings.max_body_bytes);
    ReadResult result{reader.ReadHead(request)};
    if (result.status == ReadStatus::kRequest) {
      // Decided once the head is in, before a byte of the body is read.
      const bool keep =
          reader.BodyAnnounced() && (!settings.keeps_body || settings.keeps_body(request));
      result = reader.ReadBody(request, keep);
    }
    if (result.status == ReadStatus::kTooLarge) {
      // At once, with the body unread; the lingering close keeps the answer
      // from being lost to a reset.
      connection.Write(PayloadTooLarge(settings));
    } else if (result.status == ReadStatus::kRefused) {
      if (!reader.RefusalReason().empty()) {
        platform::WriteErrorLine("larkspire: " + reader.RefusalReason());
      }
      Response refusal = ErrorAnswer(settings, reader.RefusalStatus());
      WriteResponse(connection, refusal, false);
    } else if (result.status == ReadStatus::kUriTooLong ||
               result.status == ReadStatus::kHeaderTooLarge) {
      // At once, with the rest of the head unread, and logged like any
      // answer.
      Response response = HeadTooLarge(settings, result.status);
      WriteResponse(connection, response, false);
      if (settings.on_answered) settings.on_answered(connection, request, response.Status());
    } else if (result.status == ReadStatus::kRequest) {
      request.peer_address = connection.PeerIP();
      request.peer_port = connection.PeerPort();
      Response response = Answer(connection, request, settings);
      WriteResponse(connection, response, request.method == "HEAD");
      if (settings.on_answered) settings.on_answered(connection, request, response.Status());
      // The whole request was read and nothing came after it: the client
      // waits for the answer and sends no more, so closing at once resets
      // nothing (the common case, and the cheap one: no wait for the
      // client's own close).
      if (!result.input_left_over && !connection.HasUnreadInput()) return;
    }
  } catch (...) {
    // A failed connection (socket error, idle limit, a file gone after the
    // header went out) is simply closed; the server goes on.
    return;
  }
  LingeringClose(connection.Socket());
}

}  // namespace larkspire::http
