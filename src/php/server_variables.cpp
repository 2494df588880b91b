/*
 * Works out the server variables of a request from one fixed table and the request's header lines.
 * A table row either carries a function that computes its value or leaves it null, and then the
 * value is looked up among the headers by the row's name. ExtraServerVariables adds the headers
 * the table does not name, so the mapping from header to variable exists in two forms,
 * HeaderVariableName, which builds the name, and IsHeaderOf, which only compares; both must follow
 * the same rules.
 */
#include "php/server_variables.h"

#include <algorithm>
#include <cstddef>
#include <optional>

#include "handler/script_paths.h"
#include "php/script_request.h"
#include "platform/text.h"

namespace larkspire::php {

namespace {

// The variable a request header is seen as: CONTENT_TYPE and
// CONTENT_LENGTH, as CGI has them, and HTTP_ followed by the header's name
// for any other (upper-cased, "-" turned into "_"); none for a name the
// engine would have to rewrite.
std::optional<std::string> HeaderVariableName(std::string_view header_name) {
  if (platform::EqualsIgnoringCase(header_name, "Content-Type")) return "CONTENT_TYPE";
  if (platform::EqualsIgnoringCase(header_name, "Content-Length")) return "CONTENT_LENGTH";
  // Without this an empty header name would become the bare variable "HTTP_".
  if (header_name.empty()) return std::nullopt;
  std::string name = "HTTP_";
  // "X-Request-Id" becomes HTTP_X_REQUEST_ID, while "X.Request" gives none because of the dot.
  // "X-Tag" and "X_Tag" end up as the same variable.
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

// Whether the header called `header_name` is seen as `variable` (of the
// table: upper case), compared without building the variable's name.
bool IsHeaderOf(std::string_view header_name, std::string_view variable) {
  // These two have no HTTP_ prefix, so the general comparison below would never match them.
  if (variable == "CONTENT_TYPE") return platform::EqualsIgnoringCase(header_name, "Content-Type");
  if (variable == "CONTENT_LENGTH") {
    return platform::EqualsIgnoringCase(header_name, "Content-Length");
  }
  constexpr std::string_view kPrefix = "HTTP_";
  // The mapping is character for character, so lengths must agree: "User-Agent" has 10, and
  // HTTP_USER_AGENT has 15 less the 5 of the prefix. The equal lengths also keep the index into
  // `variable` within bounds in the loop.
  if (!variable.starts_with(kPrefix) || header_name.size() != variable.size() - kPrefix.size()) {
    return false;
  }
  variable.remove_prefix(kPrefix.size());
  for (std::size_t i = 0; i < header_name.size(); ++i) {
    const char c = header_name[i] == '-' ? '_' : platform::AsciiUpper(header_name[i]);
    if (c != variable[i]) return false;
  }
  return true;
}

// The first line of the request seen as `variable`; null when none is.
const std::string* HeaderLineOf(const http::HeaderLines& headers, std::string_view variable) {
  for (const std::string& line : headers.Lines()) {
    if (IsHeaderOf(http::HeaderLines::NameOf(line), variable)) return &line;
  }
  return nullptr;
}

// The value of a variable that comes from a request header: every line of
// that header joined, but for the single-valued CONTENT_TYPE and
// CONTENT_LENGTH; empty text when the request has none.
std::string HeaderVariableValue(const http::HeaderLines& headers, std::string_view variable) {
  const std::string* line = HeaderLineOf(headers, variable);
  if (line == nullptr) return {};
  const std::string_view header_name = http::HeaderLines::NameOf(*line);
  // CONTENT_TYPE and CONTENT_LENGTH take the first matching line alone; joining repeated lines
  // would make a value that is neither a type nor a number.
  if (!variable.starts_with("HTTP_")) return std::string(http::HeaderLines::ValueOf(*line));
  // Lines are joined under the first match's own spelling, since the variable's name no longer
  // tells "-" from "_".
  return headers.Joined(header_name);
}

// Each value as a request gives it.
const http::Request& Request(const ScriptRequest& b) { return *b.request; }

// The script name set on the block wins; when it is empty, the name is taken from the request's
// path instead.
std::string ScriptNameOf(const ScriptRequest& b) {
  return b.script_name.empty() ? std::string(handler::PhpPrefix(b.request->path)) : b.script_name;
}

using Block = const ScriptRequest&;

constexpr std::string_view kDigestPrefix = "Digest ";

bool WithPathInfo(Block b) { return b.path_info.has_value(); }

// Tests for a null request itself, because ServerVariableRegistered calls it without having
// checked.
bool WithCredentials(Block b) {
  return b.request != nullptr && AuthSchemeOf(*b.request) != AuthScheme::kNone;
}

std::string AuthTypeOf(Block b) {
  switch (AuthSchemeOf(Request(b))) {
    case AuthScheme::kBasic: return "Basic";
    case AuthScheme::kDigest: return "Digest";
    case AuthScheme::kNone: break;
  }
  // Reached without credentials: ServerVariableValue does not ask first whether the variable is
  // registered, so the row must still give empty text.
  return {};
}

}  // namespace

// Basic counts only when its credentials were decoded into the request; a Basic header that was
// not falls through to the Digest test, fails it and ends as none.
AuthScheme AuthSchemeOf(const http::Request& request) {
  if (request.basic_credentials) return AuthScheme::kBasic;
  // As the engine's own php_handle_auth_data reads it.
  const std::string value = request.headers.Values("Authorization");
  // The space belongs to the prefix and case does not matter: "digest x" is Digest, but "Digestx"
  // and a lone "Digest" (6 characters against 7) are not.
  if (value.size() >= kDigestPrefix.size() &&
      platform::EqualsIgnoringCase(std::string_view(value).substr(0, kDigestPrefix.size()),
                                   kDigestPrefix)) {
    return AuthScheme::kDigest;
  }
  return AuthScheme::kNone;
}

std::string DigestCredentials(const http::Request& request) {
  if (AuthSchemeOf(request) != AuthScheme::kDigest) return {};
  // The scheme test above guarantees that the value is at least as long as the prefix, so substr
  // cannot throw here.
  return request.headers.Values("Authorization").substr(kDigestPrefix.size());
}

// A row with only a name is read from the request's headers. A row with a function never is, even
// when its name looks like a header's: a "Client-IP" header sent by the client does not alter
// HTTP_CLIENT_IP, and ExtraServerVariables skips it as already named. The array's size must follow
// the rows, as one row too few would leave an entry with an empty name that passes for a header
// variable.
const std::array<ServerVariable, 45> kServerVariableTable = {{
    {"AUTH_TYPE", AuthTypeOf, WithCredentials},
    {"AUTH_NAME", [](Block b) { return Request(b).auth_user; }},
    {"AUTH_PASS", [](Block b) { return Request(b).auth_password; }},
    {"CONTENT_LENGTH"},
    {"CONTENT_TYPE"},
    {"GATEWAY_INTERFACE", [](Block) -> std::string { return "CGI/1.1"; }},
    {"PATH_INFO", [](Block b) { return b.path_info.value_or(std::string()); }, WithPathInfo},
    {"PATH_TRANSLATED", [](Block b) { return b.path_info ? b.path_translated : std::string(); },
     WithPathInfo},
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
    {"HTTP_COOKIE"},
    {"HTTP_USER_AGENT"},
    {"URL", [](Block b) { return ScriptNameOf(b); }},
    {"HTTP_CACHE_CONTROL"},
    {"HTTP_DATE"},
    {"HTTP_ACCEPT"},
    {"HTTP_FROM"},
    {"HTTP_HOST"},
    {"HTTP_IF_MODIFIED_SINCE"},
    {"HTTP_REFERER"},
    {"HTTP_CONTENT_ENCODING"},
    {"HTTP_CONTENT_VERSION"},
    {"HTTP_DERIVED_FROM"},
    {"HTTP_EXPIRES"},
    {"HTTP_TITLE"},
    {"HTTP_CONNECTION"},
    {"HTTP_AUTHORIZATION"},
    {"DOCUMENT_ROOT", [](Block b) { return b.document_root; }},
    {"SERVER_ADMIN", [](Block b) { return b.server_admin; }},
    {"SERVER_ADDR", [](Block b) { return Request(b).peer_address; }},
    {"HTTP_ACCEPT_LANGUAGE"},
    {"HTTP_ACCEPT_ENCODING"},
    {"HTTP_CLIENT_IP", [](Block b) { return Request(b).peer_address; }},
    {"REDIRECT_STATUS", [](Block) -> std::string { return "200"; }},
    {"HTTP_REDIRECT_STATUS", [](Block) -> std::string { return "200"; }},
    {"REDIRECT_URL", [](Block b) { return Request(b).path; }},
    // No session tracking: only what the client sent.
    {"HTTP_IDSESSION"},
}};

namespace {

// The pointer returned is into the static table, so callers may keep it; null for an unknown name.
const ServerVariable* FindVariable(std::string_view name) {
  for (const ServerVariable& variable : kServerVariableTable) {
    if (platform::EqualsIgnoringCase(variable.name, name)) return &variable;
  }
  return nullptr;
}

}  // namespace

// The row functions dereference request and connection unchecked, so they rely on this test having
// passed.
std::string ServerVariableValue(const ScriptRequest* block, const ServerVariable& variable) {
  if (block == nullptr || block->connection == nullptr || block->request == nullptr) return {};
  if (variable.value == nullptr) return HeaderVariableValue(block->request->headers, variable.name);
  return variable.value(*block);
}

std::string ServerVariableValue(const ScriptRequest* block, std::string_view name) {
  const ServerVariable* variable = FindVariable(name);
  if (variable == nullptr) return {};
  return ServerVariableValue(block, *variable);
}

// A header sent with an empty value still counts as registered, since the line's presence decides
// and not its text.
bool ServerVariableRegistered(const ScriptRequest& block, const ServerVariable& variable) {
  if (variable.value == nullptr) {
    return block.request != nullptr && HeaderLineOf(block.request->headers, variable.name);
  }
  return variable.registered == nullptr || variable.registered(block);
}

// The block must have both a request and a connection: unlike ServerVariableValue, this
// dereferences them without a test.
std::vector<ExtraVariable> ExtraServerVariables(const ScriptRequest& block) {
  const http::Request& r = *block.request;
  std::vector<ExtraVariable> extras = {
      {"REQUEST_URI", r.uri},
      {"SCRIPT_FILENAME", block.script_file_name},
      {"REMOTE_PORT", std::to_string(block.connection->PeerPort())},
      {"REQUEST_SCHEME", "http"},
  };
  // Marks where the header variables begin, so that the search for duplicates passes over the
  // fixed entries.
  const std::size_t fixed = extras.size();
  for (const std::string& line : r.headers.Lines()) {
    const std::string_view header_name = http::HeaderLines::NameOf(line);
    const std::optional<std::string> name = HeaderVariableName(header_name);
    // HTTP_PROXY would pose as the proxy setting many libraries read.
    if (!name || FindVariable(*name) != nullptr || *name == "HTTP_PROXY") continue;
    // A header repeated on several lines is added once, at its first line, with all its lines
    // joined: "X-Tag: a" and "X-Tag: b" give one HTTP_X_TAG of "a, b", and the second line is
    // skipped. The iterators are taken anew each time because push_back may move the elements.
    const bool seen = std::any_of(extras.begin() + static_cast<std::ptrdiff_t>(fixed), extras.end(),
                                  [&](const ExtraVariable& e) { return e.name == *name; });
    if (seen) continue;
    extras.push_back({*name, HeaderVariableValue(r.headers, *name)});
  }
  return extras;
}

}  // namespace larkspire::php
