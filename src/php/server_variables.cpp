#include "php/server_variables.h"

#include <algorithm>
#include <cstddef>
#include <optional>

#include "php/script_request.h"
#include "platform/text.h"

namespace larkspire::php {

namespace {

char ascii_upper(unsigned char c) {
  return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
}

// The path up to and including its first ".php" (any case); the whole path
// when it has none.
std::string script_name(const std::string& path) {
  static constexpr std::string_view kPhp = ".php";
  if (path.size() >= kPhp.size()) {
    for (std::size_t i = 0; i + kPhp.size() <= path.size(); ++i) {
      if (platform::EqualsIgnoringCase(std::string_view(path).substr(i, kPhp.size()), kPhp)) {
        return path.substr(0, i + kPhp.size());
      }
    }
  }
  return path;
}

std::string cache_control(const http::HeaderLines& headers) {
  std::string name = "CACHE_CONTROL";
  std::string value = headers.Values(name);
  if (!value.empty()) return value;
  std::replace(name.begin(), name.end(), '_', '-');
  return headers.Values(name);
}

// HTTP_ followed by the header's name, upper-cased, "-" turned into "_";
// none for a name the engine would have to rewrite.
std::optional<std::string> header_variable_name(std::string_view header_name) {
  if (header_name.empty()) return std::nullopt;
  std::string name = "HTTP_";
  for (unsigned char c : header_name) {
    if (c == '-') {
      name += '_';
    } else if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
               c == '_') {
      name += ascii_upper(c);
    } else {
      return std::nullopt;
    }
  }
  return name;
}

// Each value as a request gives it.
const http::Request& request(const ScriptRequest& b) { return *b.RequestInfo; }
std::string header(const ScriptRequest& b, std::string_view name) {
  return b.RequestInfo->headers.Values(name);
}

std::string script_name_of(const ScriptRequest& b) {
  return b.ScriptName.empty() ? script_name(b.RequestInfo->path) : b.ScriptName;
}

using Block = const ScriptRequest&;

}  // namespace

const std::array<ServerVariable, 45> ServerVariableTable = {{
    {"AUTH_TYPE", [](Block) -> std::string { return "Basic"; }},
    {"AUTH_NAME", [](Block b) { return request(b).auth_user; }},
    {"AUTH_PASS", [](Block b) { return request(b).auth_password; }},
    {"CONTENT_LENGTH", [](Block b) { return header(b, "content-length"); }},
    {"CONTENT_TYPE", [](Block b) { return header(b, "content-type"); }},
    {"GATEWAY_INTERFACE", [](Block) -> std::string { return "CGI/1.1"; }},
    {"PATH_INFO", [](Block b) { return b.PathInfo.value_or(std::string()); }, true},
    {"PATH_TRANSLATED",
     [](Block b) { return b.PathInfo ? b.PathTranslated : std::string(); }, true},
    {"QUERY_STRING", [](Block b) { return request(b).query; }},
    {"REMOTE_ADDR", [](Block b) { return request(b).peer_address; }},
    {"REMOTE_HOST", [](Block b) { return b.RemoteHost; }},
    {"REMOTE_USER", [](Block b) { return request(b).auth_user; }},
    {"REQUEST_METHOD", [](Block b) { return request(b).method; }},
    {"SCRIPT_NAME", [](Block b) { return script_name_of(b); }},
    {"SERVER_NAME", [](Block b) { return request(b).host; }},
    {"SERVER_PORT", [](Block b) { return std::to_string(b.Context->LocalPort()); }},
    {"SERVER_PROTOCOL", [](Block b) { return request(b).protocol_version; }},
    {"SERVER_SOFTWARE",
     [](Block b) { return b.Server != nullptr ? b.Server->server_software : std::string(); }},
    {"HTTP_COOKIE", [](Block b) { return header(b, "cookie"); }},
    {"HTTP_USER_AGENT", [](Block b) { return header(b, "User-Agent"); }},
    {"URL", [](Block b) { return script_name_of(b); }},
    {"HTTP_CACHE_CONTROL", [](Block b) { return cache_control(request(b).headers); }},
    {"HTTP_DATE", [](Block b) { return header(b, "DATE"); }},
    {"HTTP_ACCEPT", [](Block b) { return header(b, "ACCEPT"); }},
    {"HTTP_FROM", [](Block b) { return header(b, "FROM"); }},
    {"HTTP_HOST", [](Block b) { return header(b, "HOST"); }},
    {"HTTP_IF_MODIFIED_SINCE", [](Block b) { return header(b, "IF-MODIFIED-SINCE"); }},
    {"HTTP_REFERER", [](Block b) { return header(b, "REFERER"); }},
    {"HTTP_CONTENT_ENCODING", [](Block b) { return header(b, "CONTENT-ENCODING"); }},
    {"HTTP_CONTENT_VERSION", [](Block b) { return header(b, "CONTENT-VERSION"); }},
    {"HTTP_DERIVED_FROM", [](Block b) { return header(b, "DERIVED-FROM"); }},
    {"HTTP_EXPIRES", [](Block b) { return header(b, "EXPIRES"); }},
    {"HTTP_TITLE", [](Block b) { return header(b, "TITLE"); }},
    {"HTTP_CONNECTION", [](Block b) { return header(b, "CONNECTION"); }},
    {"HTTP_AUTHORIZATION", [](Block b) { return header(b, "AUTHORIZATION"); }},
    {"DOCUMENT_ROOT", [](Block b) { return b.DocumentRoot; }},
    {"SERVER_ADMIN", [](Block b) { return b.ServerAdmin; }},
    {"SERVER_ADDR", [](Block b) { return request(b).peer_address; }},
    {"HTTP_ACCEPT_LANGUAGE", [](Block b) { return header(b, "ACCEPT-LANGUAGE"); }},
    {"HTTP_ACCEPT_ENCODING", [](Block b) { return header(b, "ACCEPT-ENCODING"); }},
    {"HTTP_CLIENT_IP", [](Block b) { return request(b).peer_address; }},
    {"REDIRECT_STATUS", [](Block) -> std::string { return "200"; }},
    {"HTTP_REDIRECT_STATUS", [](Block) -> std::string { return "200"; }},
    {"REDIRECT_URL", [](Block b) { return request(b).path; }},
    // No session tracking.
    {"HTTP_IDSESSION", [](Block) { return std::string(); }},
}};

namespace {

const ServerVariable* find_variable(std::string_view name) {
  for (const ServerVariable& variable : ServerVariableTable) {
    if (platform::EqualsIgnoringCase(variable.name, name)) return &variable;
  }
  return nullptr;
}

}  // namespace

std::string ServerVariableValue(const ScriptRequest* block, const ServerVariable& variable) {
  if (block == nullptr || block->Context == nullptr || block->RequestInfo == nullptr) return {};
  return variable.value(*block);
}

std::string ServerVariableValue(const ScriptRequest* block, std::string_view name) {
  const ServerVariable* variable = find_variable(name);
  if (variable == nullptr) return {};
  return ServerVariableValue(block, *variable);
}

bool ServerVariableRegistered(const ScriptRequest& block, const ServerVariable& variable) {
  return !variable.only_with_path_info || block.PathInfo.has_value();
}

std::vector<ExtraVariable> ExtraServerVariables(const ScriptRequest& block) {
  const http::Request& r = *block.RequestInfo;
  std::vector<ExtraVariable> extras = {
      {"REQUEST_URI", r.uri},
      {"SCRIPT_FILENAME", block.ScriptFileName},
      {"REMOTE_PORT", std::to_string(block.Context->PeerPort())},
      {"REQUEST_SCHEME", "http"},
  };
  const std::size_t fixed = extras.size();
  for (const std::string& line : r.headers.Lines()) {
    const std::string_view header_name = http::HeaderLines::NameOf(line);
    if (platform::EqualsIgnoringCase(header_name, "Content-Type") ||
        platform::EqualsIgnoringCase(header_name, "Content-Length")) {
      continue;
    }
    const std::optional<std::string> name = header_variable_name(header_name);
    // HTTP_PROXY would pose as the proxy setting many libraries read.
    if (!name || find_variable(*name) != nullptr || *name == "HTTP_PROXY") continue;
    const bool seen = std::any_of(extras.begin() + static_cast<std::ptrdiff_t>(fixed),
                                  extras.end(),
                                  [&](const ExtraVariable& e) { return e.name == *name; });
    if (seen) continue;
    extras.push_back({*name, r.headers.Values(header_name)});
  }
  return extras;
}

}  // namespace larkspire::php
