#pragma once
// The server variables a script sees and the module's information table.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"

namespace larkspire::php {

class ScriptRequest;

// The credentials a request's Authorization header carries, as the engine
// is handed them (PHP_AUTH_USER and PHP_AUTH_PW, PHP_AUTH_DIGEST) and
// AUTH_TYPE names them: Basic credentials that decode to a user and a
// password, Digest credentials (any text after "Digest "), or none: no
// header, another scheme (a bearer token), Basic that does not decode.
enum class AuthScheme { kNone, kBasic, kDigest };
AuthScheme AuthSchemeOf(const http::Request& request);
// What follows "Digest " in a Digest Authorization, as sent; empty for
// any other.
std::string DigestCredentials(const http::Request& request);

// One of the 45 variables: its name, a literal (so data() ends with a zero),
// and how its value comes from a request whose block has a connection and a
// request record.
struct ServerVariable {
  std::string_view name;
  // Null for a variable that comes from the request header it is named
  // after (HTTP_<NAME>, and CONTENT_TYPE and CONTENT_LENGTH as CGI has
  // them): its lines joined, registered only when the request carries it.
  std::string (*value)(const ScriptRequest& block) = nullptr;
  // Whether a variable with a value of its own is registered for the
  // block's request; null: always.
  bool (*registered)(const ScriptRequest& block) = nullptr;
};

// The 45, in order of registration and of the information table.
extern const std::array<ServerVariable, 45> kServerVariableTable;

// The value of `variable` for a request; empty text without a block or
// without a connection.
std::string ServerVariableValue(const ScriptRequest* block, const ServerVariable& variable);
// The value of the variable called `name` (any case); empty text as above,
// or for a name not among the 45.
std::string ServerVariableValue(const ScriptRequest* block, std::string_view name);

// Whether `variable` is registered for the block's request: a variable
// from a request header only when the request carries that header,
// PATH_INFO and PATH_TRANSLATED only with extra path after the script,
// AUTH_TYPE only with Basic or Digest credentials, every other always.
bool ServerVariableRegistered(const ScriptRequest& block, const ServerVariable& variable);

// A variable registered after the 45 and PHP_SELF.
struct ExtraVariable {
  std::string name;
  std::string value;
};

// REQUEST_URI, SCRIPT_FILENAME, REMOTE_PORT, REQUEST_SCHEME, then one
// HTTP_<NAME> for each request header that no other variable covers, its
// lines joined with ", " ("; " for Cookie).
std::vector<ExtraVariable> ExtraServerVariables(const ScriptRequest& block);

// What the information table shows in place of a password.
inline constexpr std::string_view kPasswordMask = "********";
// The two fixed rows that open the information table.
inline constexpr std::string_view kSapiModuleVersion = "idPHPRunner Nov 2003";
inline constexpr std::string_view kHomePage = "https://larkspire.example.org/";

}  // namespace larkspire::php
