#include "handler/site.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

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

// The plan of a request that failed to be planned: its answer is the
// server's 500 page with the error's text, as for an error while answering.
class FailedPlan final : public http::RequestPlan {
 public:
  explicit FailedPlan(std::string failure) : failure_(std::move(failure)) {}
  bool KeepsBody() const override { return false; }
  void Answer(http::Connection&, http::Request&, http::Response&) override {
    throw std::runtime_error(failure_);
  }

 private:
  const std::string failure_;
};

}  // namespace

// What one request names, decided from one view of the settings, which it
// keeps until it is answered: a profile switch meanwhile changes nothing
// of its root, front controller or PHP settings.
class Site::PlannedRequest final : public http::RequestPlan {
 public:
  PlannedRequest(Site& site, std::shared_ptr<const SiteSettings> settings,
                 const http::Request& request)
      : site_(site), settings_(std::move(settings)) {
    // Before anything is looked up: a page of another site that had its
    // name point here reads nothing, runs nothing and learns nothing.
    host_allowed_ = HostAllowed(request.host, settings_->allowed_hosts);
    if (!host_allowed_) return;
    target_ = Classify(request, settings_->document_root, settings_->fallback);
    if (target_.kind != TargetKind::kScript) return;
    script_runs_ = site_.EngineActive();
    ScriptMatch& script = target_.script;
    call_ = {std::move(script.file_path), settings_->document_root, std::move(script.document),
             std::move(script.url), settings_->php_settings};
  }

  bool KeepsBody() const override { return script_runs_; }

  void Answer(http::Connection& connection, http::Request& request,
              http::Response& response) override {
    if (!host_allowed_) {
      return AnswerPage(response, 403, BlockedHostPage(HostNameOf(request.host)));
    }
    if (target_.kind == TargetKind::kBadRequest) return AnswerPage(response, 400, kBadRequestPage);
    if (target_.kind == TargetKind::kScript) return AnswerScript(connection, request, response);
    // Every other document answers the methods that do not read it alike.
    if (!ReadsDocument(request.method)) return AnswerOtherMethod(request.method, response);
    switch (target_.kind) {
      case TargetKind::kRedirect: {
        // Without a Host the client gets the address it connected to.
        const std::string host = request.host.empty() ? connection.LocalAuthority() : request.host;
        const std::string query = request.query.empty() ? "" : "?" + request.query;
        return response.Redirect("http://" + host + EncodeUrlPath(request.path) + "/" + query);
      }
      case TargetKind::kIcon:
        response.body_stream = std::make_unique<http::ReadOnlyMemoryStream>(target_.icon);
        response.content_type = site_.mime_types_.TypeOf("x.gif");
        return;
      case TargetKind::kFile:
        // HEAD too: the same header as GET, without the bytes.
        response.content_type = http::WithTextCharset(site_.mime_types_.TypeOf(target_.resolved));
        AnswerReadable(response, [&] {
          response.SetFile(target_.resolved, http::FileRequestOf(request), std::move(target_.file));
        });
        return;
      case TargetKind::kListing:
        response.content_type = http::kGeneratedPageType;
        AnswerReadable(response, [&] {
          response.body = DirectoryListing(target_.resolved, request.path, settings_->document_root,
                                           &site_.sort_keys_);
        });
        return;
      default: return AnswerPage(response, 404, kNotFoundPage);
    }
  }

 private:
  void AnswerScript(http::Connection& connection, http::Request& request,
                    http::Response& response) {
    // Without the engine a script is never sent as it is: its source may
    // hold passwords. (The engine may also have stopped since the plan
    // was made, at the program's exit.)
    if (!script_runs_ || !site_.EngineActive()) {
      return AnswerPage(response, 503, PhpUnavailablePage(site_.InactiveReason()));
    }
    // A script the user may not read is refused as such a file is.
    if (!AnswerReadable(response, [&] { platform::CheckReadable(call_.file_path); })) return;
    site_.runner_->Run(call_, connection, request, response);
  }

  Site& site_;
  const std::shared_ptr<const SiteSettings> settings_;
  bool host_allowed_ = false;
  Target target_;
  // A script: whether the engine was active when the request was planned
  // (only then is its body kept), and what it is run with.
  bool script_runs_ = false;
  ScriptCall call_;
};

Site::Site(ScriptRunner* runner) : runner_(runner), sort_keys_(platform::Collator::User()) {
  Store({});
}

void Site::Store(SiteSettings settings) {
  settings.allowed_hosts.machine_names = MachineHostNames();
  settings_.Store(std::move(settings));
}

bool Site::EngineActive() const { return runner_ != nullptr && runner_->Active(); }

std::string Site::InactiveReason() const {
  return runner_ != nullptr ? runner_->InactiveReason() : "no PHP engine";
}

std::unique_ptr<http::RequestPlan> Site::Plan(const http::Connection&,
                                              const http::Request& request) {
  try {
    return std::make_unique<PlannedRequest>(*this, settings_.Load(), request);
  } catch (const std::exception& error) {
    return std::make_unique<FailedPlan>(error.what());
  } catch (...) {
    return std::make_unique<FailedPlan>("Unknown error");
  }
}

}  // namespace larkspire::handler
