#include "http/session.h"

#include <memory>
#include <stdexcept>

#include "http/errors.h"
#include "http/head_reader.h"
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

}  // namespace

std::unique_ptr<SessionRest> ServeSession(Connection& connection, HeadReader& head,
                                          std::string past_head,
                                          const SessionSettings& settings) noexcept {
  try {
    ConnectionByteSource source(connection);
    Request request = std::move(head.Parsed());
    RequestReader reader(source, head, std::move(past_head));
    ReadResult result{head.Status()};
    std::unique_ptr<RequestPlan> plan;
    if (result.status == ReadStatus::kRequest) {
      request.peer_address = connection.PeerIP();
      request.peer_port = connection.PeerPort();
      // Decided once the head is in, before a byte of the body is read.
      if (settings.planner) plan = settings.planner(connection, request);
      const bool keep = head.BodyAnnounced() && plan != nullptr && plan->KeepsBody();
      result = reader.ReadBody(request, keep);
    }
    auto rest = std::make_unique<SessionRest>();
    if (result.status == ReadStatus::kRequest) {
      rest->response = Answer(connection, request, plan.get(), settings);
      if (rest->response.handed_over) return nullptr;
      if (rest->response.abandoned) {
        if (settings.on_answered) settings.on_answered(connection, request, kClientClosedStatus);
        return nullptr;
      }
      request.body.reset();
      rest->input_left_over = result.input_left_over;
    } else {
      std::optional<Response> refusal =
          RefusalAnswer(result.status, reader.RefusalStatus(), settings.server_software);
      // A rejected request is closed without an answer.
      if (!refusal) return rest;
      if (result.status == ReadStatus::kRefused && !reader.RefusalReason().empty()) {
        platform::WriteErrorLine("larkspire: " + reader.RefusalReason());
      }
      rest->response = std::move(*refusal);
      // A head over its limits is logged like any answer.
      rest->told =
          result.status == ReadStatus::kUriTooLong || result.status == ReadStatus::kHeaderTooLarge;
      // Sent with the rest of the request unread: the lingering close keeps
      // the answer from being lost to a reset.
      rest->input_left_over = true;
    }
    rest->request = std::move(request);
    const bool head_request =
        result.status == ReadStatus::kRequest && rest->request.method == "HEAD";
    PendingAnswer& answer = rest->answer.emplace(rest->response, head_request);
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
  } catch (...) {
    // A failed connection (socket error, idle limit, a file gone after the
    // header went out) is simply closed; the server goes on.
    return nullptr;
  }
}

bool AnswerWritten(const Connection& connection, const SessionRest& rest,
                   const SessionSettings& settings) noexcept {
  if (rest.told && settings.on_answered) {
    settings.on_answered(connection, rest.request, rest.response.Status());
  }
  return rest.input_left_over || connection.HasUnreadInput();
}

}  // namespace larkspire::http
