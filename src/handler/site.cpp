#include "handler/site.h"

#include "handler/command_get.h"
#include "platform/collator.h"

namespace larkspire::handler {

Site::Site(ScriptRunner* runner_of_site)
    : runner(runner_of_site), sort_keys(platform::Collator::User()) {
  IdHTTPServer1.ServerSoftware = "Larkspire";
  IdHTTPServer1.OnCommandGet = [this](http::TIdContext& context,
                                      http::TIdHTTPRequestInfo& request,
                                      http::TIdHTTPResponseInfo& response) {
    IdHTTPServer1CommandGet(context, request, response, *this);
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
