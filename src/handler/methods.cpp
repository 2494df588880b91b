#include "handler/methods.h"

#include <string>

#include "handler/error_pages.h"
#include "http/mime_table.h"

namespace larkspire::handler {

bool is_method_token(std::string_view method) {
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  if (method.empty()) return false;
  for (char c : method) {
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && kSymbols.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool reads_document(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "POST";
}

void answer_other_method(std::string_view method, http::TIdHTTPResponseInfo& response) {
  response.CustomHeaders.Add("Allow: " + std::string(kAllowedMethods));
  if (method == "OPTIONS") {
    response.SetStatusCode(204);
    response.ContentType.clear();
    return;
  }
  response.SetStatus(405, "Method Not Allowed");
  response.ContentType = http::kGeneratedPageType;
  response.TextBody = kMethodNotAllowedPage;
}

}  // namespace larkspire::handler
