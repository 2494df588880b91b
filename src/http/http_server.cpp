#include "http/http_server.h"

#include <csignal>
#include <mutex>
#include <utility>

#include "http/connection.h"
#include "http/listener.h"

namespace larkspire::http {

namespace {

// Writing to a socket whose peer has gone raises SIGPIPE unless the call
// says otherwise; sendfile(2) has no way to say so. The signal is therefore
// ignored for the whole process, once, when a server first activates: a
// write to a closed connection then fails with EPIPE and ends only that
// connection.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

TIdSocketHandle& TIdSocketHandles::Add() {
  TIdSocketHandle& binding = handles_.emplace_back();
  binding.Port = static_cast<std::uint16_t>(static_cast<std::uint32_t>(DefaultPort) & 0xFFFFu);
  return binding;
}

TIdHTTPServer::TIdHTTPServer() : mime_table_(std::make_unique<TIdMimeTable>()) {}

TIdHTTPServer::~TIdHTTPServer() { SetActive(false); }

bool TIdHTTPServer::Active() const { return listener_ != nullptr; }

void TIdHTTPServer::SetActive(bool active) {
  if (active == Active()) return;
  if (!active) {
    listener_.reset();
    return;
  }
  ignore_sigpipe();
  // Without a binding the server listens on every address and the default port.
  if (Bindings.Count() == 0) Bindings.Add();
  ConnectionSettings settings{mime_table_.get(), ServerSoftware, OnCommandGet, OnAnswered,
                              RequestBodies};
  listener_ = std::make_unique<Listener>(Bindings, ListenQueue, IdleTimeout, std::move(settings));
}

std::vector<std::uint16_t> TIdHTTPServer::BoundPorts() const {
  return listener_ ? listener_->Ports() : std::vector<std::uint16_t>();
}

std::size_t TIdHTTPServer::ConnectionCount() const {
  return listener_ ? listener_->ConnectionCount() : 0;
}

}  // namespace larkspire::http
