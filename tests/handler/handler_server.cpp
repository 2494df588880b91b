#include "handler_server.h"

#include <stdexcept>

#include "handler/command_get.h"

namespace larkspire::handler::testing {

void RecordingRunner::ExecuteScript(const std::string& file_path, http::TIdContext&,
                                    http::TIdHTTPRequestInfo& ARequestInfo,
                                    http::TIdHTTPResponseInfo& AResponseInfo,
                                    const std::string& document_root,
                                    const std::string& document) {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back({file_path, document_root, document, ARequestInfo.Method});
  }
  AResponseInfo.ContentType = "text/plain";
  AResponseInfo.TextBody = kScriptAnswer;
}

std::vector<RecordingRunner::Call> RecordingRunner::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

HandlerServer::HandlerServer(std::string rootdir, ScriptRunner* runner)
    : rootdir_(std::move(rootdir)), runner_(runner) {
  http::TIdSocketHandle& binding = server_.Bindings.Add();
  binding.IP = "127.0.0.1";
  binding.Port = 0;
  server_.ServerSoftware = "Larkspire";
  server_.OnCommandGet = [this](http::TIdContext& context, http::TIdHTTPRequestInfo& request,
                                http::TIdHTTPResponseInfo& response) {
    IdHTTPServer1CommandGet(context, request, response, rootdir_, server_.MIMETable(), runner_);
  };
  server_.SetActive(true);
  std::vector<std::uint16_t> ports = server_.BoundPorts();
  if (ports.empty() || ports[0] == 0) throw std::runtime_error("no port bound");
  port_ = ports[0];
}

HandlerServer::~HandlerServer() { server_.SetActive(false); }

std::string request(const std::string& method, const std::string& target, const std::string& host) {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: " + host +
                     "\r\nConnection: close\r\n";
  if (method == "POST") text += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n\r\na=1";
  else text += "\r\n";
  return text;
}

}  // namespace larkspire::handler::testing
