#include "php/server_variables.h"

#include <algorithm>
#include <cstddef>
#include <optional>

#include "handler/script_paths.h"
#include "php/script_request.h"
#include "platform/text.h"

namespace larkspire::php {

namespace {

std::string CacheControl(const http::HeaderLines& headers) {
  std::string name = "CACHE_CONTROL";
  std::string value = headers.Values(name);
  if (!value.empty()) return value;
  std::replace(name.begin(), name.end(), '_', '-');
  return headers.Values(name);
}

// HTTP_ followed by the header's name, upper-cased, "-" turned into "_";
// none for a name the engine would have to rewrite.
std::optional<std::string> HeaderVariableName(std::string_view header_name) {
  if (header_name.empty()) return std::nullopt;
  std::string name = "HTTP_";
  for (unsigned char c : header_name) {
    if (c == '-') {
      name += '_';
    } else if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
               c == '_') {
      name += platform::AsciiUpper(static_cast<char>(c));
    } else {
      return std::nullopt;
    }
  }
  return name;
}

// Each value as a request gives it.
const http::Request& Request(const ScriptRequest& b) { return *b.request; }
std::string Header(const ScriptRequest& b, std::string_view name) {
  return b.request->headers.Values(name);
}

std::string ScriptNameOf(const ScriptRequest& b) {
  return b.script_name.empty() ? std::string(handler::PhpPrefix(b.request->path)) : b.script_name;
}

using Block = const ScriptRequest&;

}  // namespace

const std::array<ServerVariable, 45> kServerVariableTable = {{
    {"AUTH_TYPE", [](Block) -> std::string { return "Basic"; }},
    {"AUTH_NAME", [](Block b) { return Request(b).auth_user; }},
    {"AUTH_PASS", [](Block b) { return Request(b).auth_password; }},
    {"CONTENT_LENGTH", [](Block b) { return Header(b, "content-length"); }},
    {"CONTENT_TYPE", [](Block b) { return Header(b, "content-type"); }},
    {"GATEWAY_INTERFACE", [](Block) -> std::string { return "CGI/1.1"; }},
    {"PATH_INFO", [](Block b) { return b.path_info.value_or(std::string()); }, true},
    {"PATH_TRANSLATED", [](Block b) { return b.path_info ? b.path_translated : std::string(); },
     true},
    {"QUERY_STRING", [](Block b) { return Request(b).query; }},
    {"REMOTE_ADDR", [](Block b) { return Request(b).peer_address; }},
    {"REMOTE_HOST", [](Block b) { return b.remote_host; }},
    {"REMOTE_USER", [](Block b) { return Request(b).auth_user; }},
    {"REQUEST_METHOD", [](Block b) { return Request(b).method; }},
    {"SCRIPT_NAME", [](Block b) { return ScriptNameOf(b); }},
    {"SERVER_NAME", [](Block b) { return Request(b).host; }},
    {"SERVER_PORT", [](Block b) { return std::to_string(b.connection->LocalPort()); }},
    {"SERVER_PROTOCOL", [](Block b) { return Request(b).protocol_version; }},
    {"SERVER_SOFTWARE", [](Block b) { return std::string(b.server_software); }},
    {"HTTP_COOKIE", [](Block b) { return Header(b, "cookie"); }},
    {"HTTP_USER_AGENT", [](Block b) { return Header(b, "User-Agent"); }},
    {"URL", [](Block b) { return ScriptNameOf(b); }},
    {"HTTP_CACHE_CONTROL", [](Block b) { return CacheControl(Request(b).headers); }},
    {"HTTP_DATE", [](Block b) { return Header(b, "DATE"); }},
    {"HTTP_ACCEPT", [](Block b) { return Header(b, "ACCEPT"); }},
    {"HTTP_FROM", [](Block b) { return Header(b, "FROM"); }},
    {"HTTP_HOST", [](Block b) { return Header(b, "HOST"); }},
    {"HTTP_IF_MODIFIED_SINCE", [](Block b) { return Header(b, "IF-MODIFIED-SINCE"); }},
    {"HTTP_REFERER", [](Block b) { return Header(b, "REFERER"); }},
    {"HTTP_CONTENT_ENCODING", [](Block b) { return Header(b, "CONTENT-ENCODING"); }},
    {"HTTP_CONTENT_VERSION", [](Block b) { return Header(b, "CONTENT-VERSION"); }},
    {"HTTP_DERIVED_FROM", [](Block b) { return Header(b, "DERIVED-FROM"); }},
    {"HTTP_EXPIRES", [](Block b) { return Header(b, "EXPIRES"); }},
    {"HTTP_TITLE", [](Block b) { return Header(b, "TITLE"); }},
    {"HTTP_CONNECTION", [](Block b) { return Header(b, "CONNECTION"); }},
    {"HTTP_AUTHORIZATION", [](Block b) { return Header(b, "AUTHORIZATION"); }},
    {"DOCUMENT_ROOT", [](Block b) { return b.document_root; }},
    {"SERVER_ADMIN", [](Block b) { return b.server_admin; }},
    {"SERVER_ADDR", [](Block b) { return Request(b).peer_address; }},
    {"HTTP_ACCEPT_LANGUAGE", [](Block b) { return Header(b, "ACCEPT-LANGUAGE"); }},
    {"HTTP_ACCEPT_ENCODING", [](Block b) { return Header(b, "ACCEPT-ENCODING"); }},
    {"HTTP_CLIENT_IP", [](Block b) { return Request(b).peer_address; }},
    {"REDIRECT_STATUS", [](Block) -> std::string { return "200"; }},
    {"HTTP_REDIRECT_STATUS", [](Block) -> std::string { return "200"; }},
    {"REDIRECT_URL", [](Block b) { return Request(b).path; }},
    // No session tracking.
    {"HTTP_IDSESSION", [](Block) { return std::string(); }},
}};

namespace {

const ServerVariable* FindVariable(std::string_view name) {
  for (const ServerVariable& variable : kServerVariableTable) {
    if (platform::EqualsIgnoringCase(variable.name, name)) return &variable;
  }
  return nullptr;
}

}  // namespace

std::string ServerVariableValue(const ScriptRequest* block, const ServerVariable& variable) {
  if (block == nullptr || block->connection == nullptr || block->request == nullptr) return {};
  return variable.value(*block);
}

std::string ServerVariableValue(const ScriptRequest* block, std::string_view name) {
  const ServerVariable* variable = FindVariable(name);
  if (variable == nullptr) return {};
  return ServerVariableValue(block, *variable);
}

bool ServerVariableRegistered(const ScriptRequest& block, const ServerVariable& variable) {
  return !variable.only_with_path_info || block.path_info.has_value();
}

std::vector<ExtraVariable> ExtraServerVariables(const ScriptRequest& block) {
  const http::Request& r = *block.request;
  std::vector<ExtraVariable> extras = {
      {"REQUEST_URI", r.uri},
      {"SCRIPT_FILENAME", block.script_file_name},
      {"REMOTE_PORT", std::to_string(block.connection->PeerPort())},
      {"REQUEST_SCHEME", "http"},
  };
  const std::size_t fixed = extras.size();
  for (const std::string& line : r.headers.Lines()) {
    const std::string_view header_name = http::HeaderLines::NameOf(line);
    if (platform::EqualsIgnoringCase(header_name, "Content-Type") ||
        platform::EqualsIgnoringCase(header_name, "Content-Length")) {
      continue;
    }
    const std::optional<std::string> name = HeaderVariableName(header_name);
    // HTTP_PROXY would pose as the proxy setting many libraries read.
    if (!name || FindVariable(*name) != nullptr || *name == "HTTP_PROXY") continue;
    const bool seen = std::any_of(extras.begin() + static_cast<std::ptrdiff_t>(fixed), extras.end(),
                                  [&](const ExtraVariable& e) { return e.name == *name; });
    if (seen) continue;
    extras.push_back({*name, r.headers.Values(header_name)});
  }
  return extras;
}

}  // namespace larkspire::php
