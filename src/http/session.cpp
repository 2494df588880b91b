#include "http/session.h"

#include <memory>
#include <stdexcept>

#include "http/dates.h"
#include "http/errors.h"
#include "http/mime_types.h"
#include "http/pending_answer.h"
#include "http/request_reader.h"
#include "platform/error_output.h"

namespace larkspire::http {

namespace {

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

// Answers by the plan, whatever the method: the site alone knows what the
// method can do with the document. An error from it becomes a 500 answer:
// the plan only describes the answer, so nothing has been written yet.
Response Answer(Connection& connection, Request& request, RequestPlan* plan,
                const SessionSettings& settings) {
  Response response(settings.server_software);
  if (plan == nullptr) return response;
  std::string failure;
  try {
    plan->Answer(connection, request, response);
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

// Answers longer than this are not closed while the system still holds
// bytes of them unsent (the event loop waits for those); shorter ones are
// sent at once.
constexpr std::uint64_t kHeldBackBytes = 64 * 1024;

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
  PendingAnswer(response, head_request).WriteAll(connection);
}

std::unique_ptr<SessionRest> ServeSession(Connection& connection,
                                          const SessionSettings& settings) noexcept {
  try {
    ConnectionByteSource source(connection);
    Request request;
    RequestReader reader(source, settings.max_body_bytes);
    // The whole head within the limit from accept, however slowly it comes.
    if (settings.header_timeout.count() > 0) {
      connection.SetReceiveDeadline(connection.OpenedAt() + settings.header_timeout);
    }
    ReadResult result{reader.ReadHead(request)};
    connection.SetReceiveDeadline(std::nullopt);
    std::unique_ptr<RequestPlan> plan;
    if (result.status == ReadStatus::kRequest) {
      request.peer_address = connection.PeerIP();
      request.peer_port = connection.PeerPort();
      // Decided once the head is in, before a byte of the body is read.
      if (settings.planner) plan = settings.planner(connection, request);
      const bool keep = reader.BodyAnnounced() && plan != nullptr && plan->KeepsBody();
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
      auto rest = std::make_unique<SessionRest>();
      rest->response = Answer(connection, request, plan.get(), settings);
      request.body.reset();
      rest->request = std::move(request);
      rest->input_left_over = result.input_left_over;
      PendingAnswer& answer = rest->answer.emplace(rest->response, rest->request.method == "HEAD");
      // A large answer the system has not sent whole yet is left to the
      // event loop as well, which closes once it is sent.
      if (!answer.WriteAvailable(connection) ||
          (answer.Sent() > kHeldBackBytes && connection.HasUnsentOutput())) {
        return rest;
      }
      // The whole request was read and nothing came after it: the client
      // waits for the answer and sends no more, so closing at once resets
      // nothing (the common case, and the cheap one: no wait for the
      // client's own close).
      if (!AnswerWritten(connection, *rest, settings)) return nullptr;
      rest->answer.reset();
      return rest;
    }
  } catch (...) {
    // A failed connection (socket error, idle limit, a file gone after the
    // header went out) is simply closed; the server goes on.
    return nullptr;
  }
  return std::make_unique<SessionRest>();
}

bool AnswerWritten(const Connection& connection, const SessionRest& rest,
                   const SessionSettings& settings) noexcept {
  if (settings.on_answered) settings.on_answered(connection, rest.request, rest.response.Status());
  return rest.input_left_over || connection.HasUnreadInput();
}

}  // namespace larkspire::http
