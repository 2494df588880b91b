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
#include "platform/error_output.h"
#include "platform/file_error.h"
#include "platform/opened_file.h"

namespace larkspire::handler {

namespace {

void AnswerPage(http::Response& response, int status, std::string_view page) {
  response.SetStatus(status);
  response.content_type = http::kGeneratedPageType;
  response.body = page;
}

// Runs `answer`, which reads a file or folder; one that exists but may not
// be read is answered 403 with a page that says nothing of its path (the
// user reads the system's text on standard error), and false returned.
template <typename Answer>
bool AnswerReadable(http::Response& response, Answer answer) {
  try {
    answer();
    return true;
  } catch (const platform::FileError& error) {
    if (!error.AccessDenied()) throw;
    platform::WriteErrorLine("larkspire: " +
                             platform::TerminalSafe(platform::SingleLine(error.what())));
    AnswerPage(response, 403, kForbiddenPage);
    return false;
  }
}

}  // namespace

Site::Site(ScriptRunner* runner) : runner_(runner), sort_keys_(platform::Collator::User()) {
  SetAllowedHosts({});
}

void Site::SetAllowedHosts(AllowedHosts hosts) {
  hosts.machine_names = MachineHostNames();
  allowed_hosts_.Store(std::move(hosts));
}

bool Site::EngineActive() const { return runner_ != nullptr && runner_->Active(); }

std::string Site::InactiveReason() const {
  return runner_ != nullptr ? runner_->InactiveReason() : "no PHP engine";
}

bool Site::RunsScript(const http::Request& request) const {
  if (!EngineActive() || !HostAllowed(request.host, *allowed_hosts_.Load())) return false;
  return Classify(request, *document_root.Load(), *fallback.Load()).kind == TargetKind::kScript;
}

void Site::Answer(http::Connection& connection, http::Request& request, http::Response& response) {
  // Before anything is looked up: a page of another site that had its name
  // point here reads nothing, runs nothing and learns nothing.
  if (!HostAllowed(request.host, *allowed_hosts_.Load())) {
    return AnswerPage(response, 403, BlockedHostPage(HostNameOf(request.host)));
  }
  // One whole value of the root (and of the front controller) for the
  // whole request.
  const auto root = document_root.Load();
  const auto front_controller = fallback.Load();
  const Target target = Classify(request, *root, *front_controller);
  if (target.kind == TargetKind::kBadRequest) return AnswerPage(response, 400, kBadRequestPage);
  if (target.kind == TargetKind::kScript) {
    // Without the engine a script is never sent as it is: its source may
    // hold passwords.
    if (!EngineActive()) return AnswerPage(response, 503, PhpUnavailablePage(InactiveReason()));
    const ScriptMatch& script = target.script;
    // A script the user may not read is refused as such a file is.
    if (!AnswerReadable(response, [&] { platform::OpenedFile probe(script.file_path); })) return;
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
      AnswerReadable(response,
                     [&] { response.SetFile(target.resolved, http::FileRequestOf(request)); });
      return;
    case TargetKind::kListing:
      response.content_type = http::kGeneratedPageType;
      AnswerReadable(response, [&] {
        response.body = DirectoryListing(target.resolved, request.path, *root, &sort_keys_);
      });
      return;
    default: return AnswerPage(response, 404, kNotFoundPage);
  }
}

}  // namespace larkspire::handler
