#include "php/server_variables.h"

#include <algorithm>
#include <cstddef>
#include <optional>

#include "php/control_block.h"

namespace larkspire::php {

const std::array<std::string_view, 45> ServerVariableNames = {
    "AUTH_TYPE",           "AUTH_NAME",
    "AUTH_PASS",           "CONTENT_LENGTH",
    "CONTENT_TYPE",        "GATEWAY_INTERFACE",
    "PATH_INFO",           "PATH_TRANSLATED",
    "QUERY_STRING",        "REMOTE_ADDR",
    "REMOTE_HOST",         "REMOTE_USER",
    "REQUEST_METHOD",      "SCRIPT_NAME",
    "SERVER_NAME",         "SERVER_PORT",
    "SERVER_PROTOCOL",     "SERVER_SOFTWARE",
    "HTTP_COOKIE",         "HTTP_USER_AGENT",
    "URL",                 "HTTP_CACHE_CONTROL",
    "HTTP_DATE",           "HTTP_ACCEPT",
    "HTTP_FROM",           "HTTP_HOST",
    "HTTP_IF_MODIFIED_SINCE", "HTTP_REFERER",
    "HTTP_CONTENT_ENCODING", "HTTP_CONTENT_VERSION",
    "HTTP_DERIVED_FROM",   "HTTP_EXPIRES",
    "HTTP_TITLE",          "HTTP_CONNECTION",
    "HTTP_AUTHORIZATION",  "DOCUMENT_ROOT",
    "SERVER_ADMIN",        "SERVER_ADDR",
    "HTTP_ACCEPT_LANGUAGE", "HTTP_ACCEPT_ENCODING",
    "HTTP_CLIENT_IP",      "REDIRECT_STATUS",
    "HTTP_REDIRECT_STATUS", "REDIRECT_URL",
    "HTTP_IDSESSION",
};

namespace {

char ascii_upper(unsigned char c) {
  return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return ascii_upper(x) == ascii_upper(y);
         });
}

std::optional<std::size_t> variable_index(std::string_view name) {
  for (std::size_t i = 0; i < ServerVariableNames.size(); ++i) {
    if (equals_ignoring_case(ServerVariableNames[i], name)) return i;
  }
  return std::nullopt;
}

// The path up to and including its first ".php" (any case); the whole path
// when it has none.
std::string script_name(const std::string& path) {
  static constexpr std::string_view kPhp = ".php";
  if (path.size() >= kPhp.size()) {
    for (std::size_t i = 0; i + kPhp.size() <= path.size(); ++i) {
      if (equals_ignoring_case(std::string_view(path).substr(i, kPhp.size()), kPhp)) {
        return path.substr(0, i + kPhp.size());
      }
    }
  }
  return path;
}

std::string cache_control(const http::TIdHeaderList& headers) {
  std::string name = "CACHE_CONTROL";
  std::string value = headers.Values(name);
  if (!value.empty()) return value;
  std::replace(name.begin(), name.end(), '_', '-');
  return headers.Values(name);
}

std::string value_at(std::size_t index, const TPHPControlBlock& block) {
  const http::TIdHTTPRequestInfo& r = *block.RequestInfo;
  const http::TIdHeaderList& h = r.HeaderLines;
  switch (index) {
    case 0: return "Basic";
    case 1: return r.AuthUser;
    case 2: return r.AuthPassword;
    case 3: return h.Values("content-length");
    case 4: return h.Values("content-type");
    case 5: return "CGI/1.1";
    case 6: return block.PathInfo.value_or(std::string());
    case 7: return block.PathInfo ? block.PathTranslated : std::string();
    case 8: return r.QueryText;
    case 9: return r.PeerAddress;
    case 10: return block.RemoteHost;
    case 11: return r.AuthUser;
    case 12: return r.Method;
    case 13: return block.ScriptName.empty() ? script_name(r.Path) : block.ScriptName;
    case 14: return r.Host;
    case 15: return std::to_string(block.Context->LocalPort());
    case 16: return r.ProtocolVersion;
    case 17: return block.Server != nullptr ? block.Server->ServerSoftware : std::string();
    case 18: return h.Values("cookie");
    case 19: return h.Values("User-Agent");
    case 20: return block.ScriptName.empty() ? script_name(r.Path) : block.ScriptName;
    case 21: return cache_control(h);
    case 22: return h.Values("DATE");
    case 23: return h.Values("ACCEPT");
    case 24: return h.Values("FROM");
    case 25: return h.Values("HOST");
    case 26: return h.Values("IF-MODIFIED-SINCE");
    case 27: return h.Values("REFERER");
    case 28: return h.Values("CONTENT-ENCODING");
    case 29: return h.Values("CONTENT-VERSION");
    case 30: return h.Values("DERIVED-FROM");
    case 31: return h.Values("EXPIRES");
    case 32: return h.Values("TITLE");
    case 33: return h.Values("CONNECTION");
    case 34: return h.Values("AUTHORIZATION");
    case 35: return block.DocumentRoot;
    case 36: return block.ServerAdmin;
    case 37: return r.PeerAddress;
    case 38: return h.Values("ACCEPT-LANGUAGE");
    case 39: return h.Values("ACCEPT-ENCODING");
    case 40: return r.PeerAddress;
    case 41: return "200";
    case 42: return "200";
    case 43: return r.Path;
    default: return std::string();  // HTTP_IDSESSION: no session tracking
  }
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

}  // namespace

std::string ServerVariableValue(const TPHPControlBlock* block, std::string_view name) {
  const std::optional<std::size_t> index = variable_index(name);
  if (!index) return {};
  return ServerVariableValueAt(block, *index);
}

std::string ServerVariableValueAt(const TPHPControlBlock* block, std::size_t index) {
  if (block == nullptr || block->Context == nullptr || block->RequestInfo == nullptr) return {};
  if (index >= ServerVariableNames.size()) return {};
  return value_at(index, *block);
}

bool ServerVariableRegistered(const TPHPControlBlock& block, std::size_t index) {
  static constexpr std::size_t kPathInfo = 6;
  static constexpr std::size_t kPathTranslated = 7;
  return block.PathInfo.has_value() || (index != kPathInfo && index != kPathTranslated);
}

std::vector<ExtraVariable> ExtraServerVariables(const TPHPControlBlock& block) {
  const http::TIdHTTPRequestInfo& r = *block.RequestInfo;
  std::vector<ExtraVariable> extras = {
      {"REQUEST_URI", r.URI},
      {"SCRIPT_FILENAME", block.ScriptFileName},
      {"REMOTE_PORT", std::to_string(block.Context->PeerPort())},
      {"REQUEST_SCHEME", "http"},
  };
  const std::size_t fixed = extras.size();
  for (const std::string& line : r.HeaderLines.Lines()) {
    const std::string_view header_name = http::TIdHeaderList::NameOf(line);
    if (equals_ignoring_case(header_name, "Content-Type") ||
        equals_ignoring_case(header_name, "Content-Length")) {
      continue;
    }
    const std::optional<std::string> name = header_variable_name(header_name);
    // HTTP_PROXY would pose as the proxy setting many libraries read.
    if (!name || variable_index(*name) || *name == "HTTP_PROXY") continue;
    const bool seen = std::any_of(extras.begin() + static_cast<std::ptrdiff_t>(fixed),
                                  extras.end(),
                                  [&](const ExtraVariable& e) { return e.name == *name; });
    if (seen) continue;
    extras.push_back({*name, r.HeaderLines.Values(header_name)});
  }
  return extras;
}

}  // namespace larkspire::php
