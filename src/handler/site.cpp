#include "handler/site.h"

#include "handler/command_get.h"
#include "platform/collator.h"
#include "platform/text.h"

namespace larkspire::handler {

namespace {

bool contains_php(std::string_view path) {
  for (std::size_t at = path.find('.'); at != std::string_view::npos; at = path.find('.', at + 1)) {
    if (platform::iequals(path.substr(at, 4), ".php")) return true;
  }
  return false;
}

}  // namespace

bool MayRunScript(const ScriptRunner* runner, const http::TIdHTTPRequestInfo& request) {
  if (runner == nullptr || !runner->EngineActive()) return false;
  // A folder's index.php, or a path through a script.
  return request.Path.ends_with('/') || contains_php(request.Path);
}

Site::Site(ScriptRunner* runner_of_site)
    : runner(runner_of_site), sort_keys(platform::Collator::User()) {
  IdHTTPServer1.ServerSoftware = "Larkspire";
  IdHTTPServer1.OnCommandGet = [this](http::TIdContext& context,
                                      http::TIdHTTPRequestInfo& request,
                                      http::TIdHTTPResponseInfo& response) {
    IdHTTPServer1CommandGet(context, request, response, *this);
  };
  // A body is kept only for a request a script may read it in.
  IdHTTPServer1.RequestBodies.keep = [this](const http::TIdHTTPRequestInfo& request) {
    // With a front controller, any path may reach it.
    return MayRunScript(runner, request) ||
           (runner != nullptr && runner->EngineActive() && !fallback.Load()->empty());
  };
}

void IdHTTPServer1CommandGet(http::TIdContext& AContext, http::TIdHTTPRequestInfo& ARequestInfo,
                             http::TIdHTTPResponseInfo& AResponseInfo, Site& site) {
  // One whole value of rootdir (and of fallback) for the whole request.
  const auto root = site.rootdir.Load();
  const auto fallback = site.fallback.Load();
  IdHTTPServer1CommandGet(AContext, ARequestInfo, AResponseInfo, *root,
                          site.IdHTTPServer1.MIMETable(), site.runner, &site.sort_keys, *fallback);
}

}  // namespace larkspire::handler
