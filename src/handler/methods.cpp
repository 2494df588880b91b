/*
 * Sorts request methods by exact, case-sensitive comparison and fills in the answer for those that
 * do not read a document. "get" is thus a valid token, yet it reads nothing and ends in a 405.
 */
#include "handler/methods.h"

#include <string>

#include "handler/error_pages.h"
#include "http/mime_types.h"

namespace larkspire::handler {

bool IsMethodToken(std::string_view method) {
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  if (method.empty()) return false;
  for (char c : method) {
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && kSymbols.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool ReadsDocument(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "POST";
}

void AnswerOtherMethod(std::string_view method, http::Response& response) {
  // Added before the branch because both answers carry it.
  response.extra_headers.Add("Allow: " + std::string(kAllowedMethods));
  if (method == "OPTIONS") {
    response.SetStatus(204);
    // A 204 answer has no body, so there is no type to declare.
    response.content_type.clear();
    return;
  }
  response.SetStatus(405, "Method Not Allowed");
  response.content_type = http::kGeneratedPageType;
  response.body = kMethodNotAllowedPage;
}

}  // namespace larkspire::handler
