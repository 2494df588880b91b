#include "http/connection.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include "http/errors.h"
#include "http/request_reader.h"

namespace larkspire::http {

namespace {

// How long, and how much, a closing connection still reads and discards
// from its client after the response.
constexpr std::chrono::milliseconds kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 64 * 1024;

class ContextByteSource final : public ByteSource {
 public:
  explicit ContextByteSource(TIdContext& context) : context_(context) {}
  std::size_t Receive(char* buffer, std::size_t size) override {
    return context_.Receive(buffer, size);
  }
  void Send(std::string_view bytes) override { context_.Write(bytes); }

 private:
  TIdContext& context_;
};

std::unique_ptr<TIdHTTPResponseInfo> fresh_response(const ConnectionSettings& settings,
                                                    const TIdHTTPRequestInfo& request) {
  return std::make_unique<TIdHTTPResponseInfo>(*settings.mime_table, settings.server_software,
                                               request.Method == "HEAD");
}

std::unique_ptr<TIdHTTPResponseInfo> internal_error(const ConnectionSettings& settings,
                                                    const TIdHTTPRequestInfo& request,
                                                    const std::string& message) {
  auto response = fresh_response(settings, request);
  response->SetStatusCode(500);
  response->TextBody = message;
  return response;
}

// Runs the handler, whatever the method: it alone knows what the method
// can do with the document. An error from it, other than a socket error, becomes a
// 500 answer while nothing has been written; otherwise it ends the connection.
void answer(TIdContext& context, TIdHTTPRequestInfo& request,
            const ConnectionSettings& settings) {
  auto response = fresh_response(settings, request);
  if (settings.on_command_get) {
    try {
      settings.on_command_get(context, request, *response);
    } catch (const EIdSocketError&) {
      throw;
    } catch (const std::exception& error) {
      if (response->HeaderHasBeenWritten()) throw;
      response = internal_error(settings, request, error.what());
    } catch (...) {
      if (response->HeaderHasBeenWritten()) throw;
      response = internal_error(settings, request, "Unknown error");
    }
  }
  response->WriteResponse(context);
  if (settings.on_answered) settings.on_answered(context, request, response->StatusCode());
}

// Half-closes, then reads and drops what the client still sends, for a
// bounded while, so that unread request bytes do not turn the close into a
// reset that could destroy the response on its way.
void lingering_close(int socket) {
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

// The answer to a body over the limit.
std::string payload_too_large(const ConnectionSettings& settings) {
  std::string answer = "HTTP/1.1 413 Payload Too Large\r\nConnection: close\r\nContent-Length: 0\r\n";
  if (!settings.server_software.empty()) answer += "Server: " + settings.server_software + "\r\n";
  return answer + "\r\n";
}

// Whether the client has sent bytes that have not been read.
bool has_unread_input(int socket) {
  int count = 0;
  return ::ioctl(socket, FIONREAD, &count) != 0 || count > 0;
}

}  // namespace

void ServeConnection(TIdContext& context, const ConnectionSettings& settings) noexcept {
  try {
    ContextByteSource source(context);
    TIdHTTPRequestInfo request;
    bool input_left_over = false;
    const ReadResult result = ReadRequest(source, request, input_left_over, settings.body_policy);
    if (result == ReadResult::kTooLarge) {
      // At once, with the body unread; the lingering close keeps the answer
      // from being lost to a reset.
      context.Write(payload_too_large(settings));
    } else if (result == ReadResult::kRequest) {
      request.PeerAddress = context.PeerIP();
      request.PeerPort = context.PeerPort();
      answer(context, request, settings);
      // The whole request was read and nothing came after it: the client
      // waits for the answer and sends no more, so closing at once resets
      // nothing (the common case, and the cheap one: no wait for the
      // client's own close).
      if (!input_left_over && !has_unread_input(context.Socket())) return;
    }
  } catch (...) {
    // A failed connection (socket error, idle limit, an error after the
    // header went out) is simply closed; the server goes on.
    return;
  }
  lingering_close(context.Socket());
}

}  // namespace larkspire::http
