#include "http/server.h"

#include <csignal>
#include <memory>
#include <mutex>
#include <utility>

#include "http/listener.h"
#include "http/session.h"

namespace larkspire::http {

namespace {

// The plan of a server without a planner: its handler, and its body filter's
// answer.
class HandlerPlan final : public RequestPlan {
 public:
  HandlerPlan(std::shared_ptr<const Handler> handler, bool keeps_body)
      : handler_(std::move(handler)), keeps_body_(keeps_body) {}
  bool KeepsBody() const override { return keeps_body_; }
  void Answer(Connection& connection, Request& request, Response& response) override {
    if (*handler_) (*handler_)(connection, request, response);
  }

 private:
  const std::shared_ptr<const Handler> handler_;
  const bool keeps_body_;
};

// Writing to a socket whose peer has gone raises SIGPIPE unless the call
// says otherwise; sendfile(2) has no way to say so. The signal is therefore
// ignored for the whole process, once, when a server first activates: a
// write to a closed connection then fails with EPIPE and ends only that
// connection.
void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

Binding& Server::AddBinding() {
  Binding& binding = bindings.emplace_back();
  binding.port = static_cast<std::uint16_t>(static_cast<std::uint32_t>(default_port) & 0xFFFFu);
  return binding;
}

Server::Server() = default;

Server::~Server() { SetActive(false); }

bool Server::Active() const {
  platform::MutexLock lock(listener_mutex_);
  return listener_ != nullptr;
}

void Server::SetActive(bool active) {
  if (!active) retired_.clear();
  if (active == Active()) return;
  if (!active) {
    std::unique_ptr<Listener> stopping;
    {
      platform::MutexLock lock(listener_mutex_);
      stopping = std::move(listener_);
    }
    return;
  }
  IgnoreSigpipe();
  // Without a binding the server listens on every address and the default port.
  if (bindings.empty()) AddBinding();
  Planner plans = planner;
  if (!plans) {
    plans = [handler = std::make_shared<const Handler>(handler), keeps_body = keeps_body](
                const Connection&, const Request& request) -> std::unique_ptr<RequestPlan> {
      return std::make_unique<HandlerPlan>(handler, !keeps_body || keeps_body(request));
    };
  }
  SessionSettings settings{server_software, std::move(plans), on_answered, max_body_bytes};
  settings.header_timeout = header_timeout;
  auto started = std::make_unique<Listener>(bindings, listen_queue, idle_timeout,
                                            std::move(settings), accept_gate, thread_stack_bytes);
  platform::MutexLock lock(listener_mutex_);
  listener_ = std::move(started);
}

void Server::Retire() {
  std::erase_if(retired_,
                [](const std::unique_ptr<Listener>& listener) { return listener->Finished(); });
  platform::MutexLock lock(listener_mutex_);
  if (!listener_) return;
  listener_->Retire();
  retired_.push_back(std::move(listener_));
}

void Server::StopAccepting() {
  platform::MutexLock lock(listener_mutex_);
  if (listener_) listener_->StopAccepting();
}

void Server::Adopt(std::unique_ptr<Connection> connection, std::string bytes_read) {
  platform::MutexLock lock(listener_mutex_);
  if (listener_) listener_->Adopt(std::move(connection), std::move(bytes_read));
}

void Server::AdoptAnswer(std::unique_ptr<Connection> connection, AnswerRest rest) {
  platform::MutexLock lock(listener_mutex_);
  if (listener_) listener_->AdoptAnswer(std::move(connection), std::move(rest));
}

std::vector<std::uint16_t> Server::BoundPorts() const {
  platform::MutexLock lock(listener_mutex_);
  return listener_ ? listener_->Ports() : std::vector<std::uint16_t>();
}

std::vector<int> Server::ListeningSockets() const {
  platform::MutexLock lock(listener_mutex_);
  return listener_ ? listener_->Sockets() : std::vector<int>();
}

std::size_t Server::ConnectionCount() const {
  platform::MutexLock lock(listener_mutex_);
  return listener_ ? listener_->ConnectionCount() : 0;
}

}  // namespace larkspire::http
