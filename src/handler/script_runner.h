#pragma once
// What the request handler needs of the PHP runner.

#include <string>

#include "http/context.h"
#include "http/request_info.h"
#include "http/response_info.h"

namespace larkspire::handler {

class ScriptRunner {
 public:
  virtual ~ScriptRunner() = default;
  // True once the engine has started; ".php" files are plain files otherwise.
  virtual bool EngineActive() const = 0;
  // Runs one script for one request and fills the response.
  virtual void ExecuteScript(const std::string& file_path, http::TIdContext& AContext,
                             http::TIdHTTPRequestInfo& ARequestInfo,
                             http::TIdHTTPResponseInfo& AResponseInfo,
                             const std::string& document_root,
                             const std::string& document) = 0;
};

}  // namespace larkspire::handler
