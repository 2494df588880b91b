#pragma once
// The request handler behind a real HTTP server on a loopback port, and a
// stand-in for the PHP runner that records what it was asked to run.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "handler/script_runner.h"
#include "http/server.h"
#include "support/handler_site.h"

namespace larkspire::handler::testing {

class RecordingRunner : public ScriptRunner {
 public:
  // Why an inactive one is, with what a page must escape.
  static constexpr const char* kInactiveReason = "<engine> & \"off\"";

  struct Call {
    std::string file_path;
    std::string document_root;
    std::string document;
    std::string method;
    ScriptUrl url;
    std::string php_settings;
  };

  explicit RecordingRunner(bool active) : active_(active) {}

  bool Active() const override { return active_; }
  std::string InactiveReason() const override { return active_ ? "" : kInactiveReason; }
  void Run(const ScriptCall& call, http::Connection& connection, http::Request& request,
           http::Response& response) override;

  std::vector<Call> Calls() const;

 private:
  bool active_;
  mutable std::mutex mutex_;  // guards calls_
  std::vector<Call> calls_;
};

// The body a RecordingRunner answers with.
inline constexpr const char* kScriptAnswer = "script ran";

using HandlerServer = larkspire::testing::HandlerSite;

// A raw request with the given method, target and Host header.
std::string Request(const std::string& method, const std::string& target,
                    const std::string& host = "127.0.0.1");

}  // namespace larkspire::handler::testing
