/*
 * Picks the configuration file to read from the environment and what exists on disk; the folder
 * UserConfigurationHome gives has the form FindConfigurationFile takes as config_home.
 */
#include "shell/configuration_file.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/program_path.h"

namespace larkspire::shell {

namespace {

// Unset and empty come out alike; a std::string must not be built from null.
std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// With the error_code nothing is thrown for a path that cannot be examined; it counts as absent.
bool Exists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

}  // namespace

std::string UserConfigurationHome() {
  // A relative value is no valid XDG_CONFIG_HOME and is passed over.
  if (auto home = Variable("XDG_CONFIG_HOME"); !home.empty() && home.front() == '/') return home;
  if (auto home = Variable("HOME"); !home.empty()) return home + "/.config";
  return {};
}

std::string FindConfigurationFile(const std::string& program_file, const std::string& config_home) {
  auto beside = platform::ConfigurationFilePath(program_file);
  if (Exists(beside)) return beside;
  if (!config_home.empty()) {
    auto user = config_home + "/larkspire/larkspire.ini";
    if (Exists(user)) return user;
  }
  return {};
}

}  // namespace larkspire::shell
