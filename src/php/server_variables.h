#pragma once
// The server variables a script sees and the module's information table.

#include <array>
#include <cstddef>
#include <vector>
#include <string>
#include <string_view>

namespace larkspire::php {

class TPHPControlBlock;

// The 45 variables, in order of registration and of the information table;
// each is a literal, so its data() ends with a zero.
extern const std::array<std::string_view, 45> ServerVariableNames;

// The value of one of the 45 variables for a request; empty text without a
// block, without a connection, or for a header the request lacks.
std::string ServerVariableValue(const TPHPControlBlock* block, std::string_view name);
// The same for the variable at `index` of ServerVariableNames.
std::string ServerVariableValueAt(const TPHPControlBlock* block, std::size_t index);

// Whether the variable at `index` is registered for the block's request:
// every one but PATH_INFO and PATH_TRANSLATED, which a request without
// extra path after its script does not have.
bool ServerVariableRegistered(const TPHPControlBlock& block, std::size_t index);

// A variable registered after the 45 and PHP_SELF.
struct ExtraVariable {
  std::string name;
  std::string value;
};

// REQUEST_URI, SCRIPT_FILENAME, REMOTE_PORT, REQUEST_SCHEME, then one
// HTTP_<NAME> for each request header that no other variable covers.
std::vector<ExtraVariable> ExtraServerVariables(const TPHPControlBlock& block);

// What the information table shows in place of a password.
inline constexpr std::string_view kPasswordMask = "********";
// The two fixed rows that open the information table.
inline constexpr std::string_view kSapiModuleVersion = "idPHPRunner Nov 2003";
inline constexpr std::string_view kHomePage = "https://larkspire.example.org/";

}  // namespace larkspire::php
