/*
 * Keeps a copy of what each script call was given, answers it with a fixed text, and builds the
 * raw requests tests send.
 */
#include "handler_server.h"



namespace larkspire::handler::testing {

void RecordingRunner::Run(const ScriptCall& call, http::Connection&, http::Request& request,
                          http::Response& response) {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back({call.file_path, call.document_root, call.document, request.method, call.url,
                      call.php_settings});
  }
  response.content_type = "text/plain";
  response.body = kScriptAnswer;
}

std::vector<RecordingRunner::Call> RecordingRunner::Calls() const {
  // The copy is made under the lock, so a caller can walk it while Run appends.
  std::lock_guard lock(mutex_);
  return calls_;
}

std::string Request(const std::string& method, const std::string& target, const std::string& host) {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: " + host +
                     "\r\nConnection: close\r\n";
  // Content-Length 3 counts the body "a=1"; the comparison is case-sensitive, so "post" gets no
  // body.
  if (method == "POST") text += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n\r\na=1";
  else text += "\r\n";
  return text;
}

}  // namespace larkspire::handler::testing
