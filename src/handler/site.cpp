#include "handler/site.h"

#include <memory>

#include "handler/dispatch.h"
#include "handler/encode_url_path.h"
#include "handler/error_pages.h"
#include "handler/listing.h"
#include "handler/methods.h"
#include "http/file_request.h"
#include "http/stream.h"
#include "platform/collator.h"

namespace larkspire::handler {

namespace {

void AnswerPage(http::Response& response, int status, std::string_view page) {
  response.SetStatus(status);
  response.content_type = http::kGeneratedPageType;
  response.body = page;
}

}  // namespace

Site::Site(ScriptRunner* runner) : runner_(runner), sort_keys_(platform::Collator::User()) {}

bool Site::EngineActive() const { return runner_ != nullptr && runner_->Active(); }

bool Site::RunsScript(const http::Request& request) const {
  if (!EngineActive()) return false;
  return Classify(request, *document_root.Load(), true, *fallback.Load()).kind ==
         TargetKind::kScript;
}

void Site::Answer(http::Connection& connection, http::Request& request, http::Response& response) {
  // One whole value of the root (and of the front controller) for the
  // whole request.
  const auto root = document_root.Load();
  const auto front_controller = fallback.Load();
  const Target target = Classify(request, *root, EngineActive(), *front_controller);
  if (target.kind == TargetKind::kBadRequest) return AnswerPage(response, 400, kBadRequestPage);
  if (target.kind == TargetKind::kScript) {
    const ScriptMatch& script = target.script;
    return runner_->Run(script.file_path, connection, request, response, *root, script.document,
                        script.url, *php_settings.Load());
  }
  // Every other document answers the methods that do not read it alike.
  if (!ReadsDocument(request.method)) return AnswerOtherMethod(request.method, response);
  switch (target.kind) {
    case TargetKind::kRedirect: {
      // Without a Host the client gets the address it connected to.
      const std::string host = request.host.empty() ? connection.LocalAuthority() : request.host;
      const std::string query = request.query.empty() ? "" : "?" + request.query;
      return response.Redirect("http://" + host + EncodeUrlPath(request.path) + "/" + query);
    }
    case TargetKind::kIcon:
      response.body_stream = std::make_unique<http::ReadOnlyMemoryStream>(target.icon);
      response.content_type = mime_types_.TypeOf("x.gif");
      return;
    case TargetKind::kFile:
      // HEAD too: the same header as GET, without the bytes.
      response.content_type = http::WithTextCharset(mime_types_.TypeOf(target.resolved));
      return response.SetFile(target.resolved, http::FileRequestOf(request));
    case TargetKind::kListing:
      response.content_type = http::kGeneratedPageType;
      response.body = DirectoryListing(target.resolved, request.path, *root, &sort_keys_);
      return;
    default: return AnswerPage(response, 404, kNotFoundPage);
  }
}

}  // namespace larkspire::handler
