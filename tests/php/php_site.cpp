/*
 * Helpers the PHP tests share: they build raw HTTP/1.1 requests to a local port, send them through
 * SendRaw, and take the plain-text reports and header lines of the answers apart for comparison.
 * Fixture paths all derive from the source folder. The request and parsing helpers keep no state
 * between calls; only the stderr capture does, since it redirects descriptor 2 for the whole
 * process until it is restored.
 */
#include "php_site.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace larkspire::php::testing {

std::filesystem::path FixturesDir() {
  return larkspire::testing::SourceDir() / "tests" / "php" / "fixtures";
}

std::filesystem::path SiteDir() { return FixturesDir() / "site"; }

StderrCapture::StderrCapture() : saved_(::dup(STDERR_FILENO)) {
  // The old stderr was duplicated in the initializer, before dup2 replaces descriptor 2; the other
  // order would lose it. O_CLOEXEC stays with this descriptor and does not pass to the copy at 2.
  const int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(file, STDERR_FILENO);
  ::close(file);
}

std::string StderrCapture::Restore() {
  if (saved_ >= 0) {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    // Marks the original as put back, so a second call only reads the file again.
    saved_ = -1;
  }
  return larkspire::testing::ReadFile(path_);
}

larkspire::testing::RawResponse Get(std::uint16_t port, const std::string& target,
                                    const std::string& extra) {
  // `extra` holds whole header lines, each ending in CRLF, because the blank line that ends the
  // header follows it directly.
  const std::string request = "GET " + target +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n" + extra + "\r\n";
  return larkspire::testing::SendRaw(port, request);
}

larkspire::testing::RawResponse Post(std::uint16_t port, const std::string& target,
                                     const std::string& content_type, const std::string& body,
                                     const std::string& extra) {
  const std::string request =
      "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nConnection: close\r\nContent-Type: " + content_type +
      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
  return larkspire::testing::SendRaw(port, request, false, std::chrono::seconds(30));
}

std::string QueryEncode(const std::string& text) {
  std::string out;
  // Unsigned, so that bytes from 0x80 up are valid for isalnum and print as two hex digits: a
  // space gives %20, byte 0xE9 gives %E9.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      char buffer[4];
      std::snprintf(buffer, sizeof buffer, "%%%02X", c);
      out += buffer;
    }
  }
  return out;
}

std::map<std::string, std::string> DumpSection(const std::string& body, char section) {
  std::map<std::string, std::string> values;
  std::istringstream lines(body);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.size() < 2 || line[0] != section || line[1] != ':') continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    // For "R:Host=a=b" the first '=' is at 6, so the name is the 4 characters from 2, "Host", and
    // the value "a=b". emplace keeps the first of repeated names.
    values.emplace(line.substr(2, equals - 2), line.substr(equals + 1));
  }
  return values;
}

std::map<std::string, std::string> NameValueLines(const std::string& body) {
  std::map<std::string, std::string> values;
  std::istringstream lines(body);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    values.emplace(line.substr(0, equals), line.substr(equals + 1));
  }
  return values;
}

std::vector<std::string> HeaderValues(const larkspire::testing::RawResponse& response,
                                      const std::string& name) {
  std::vector<std::string> values;
  for (const std::string& line : response.header_lines) {
    const std::size_t colon = line.find(':');
    // Equal lengths are required first, so a name that is only a prefix of the header's does not
    // match.
    if (colon == std::string::npos || colon != name.size()) continue;
    if (strncasecmp(line.c_str(), name.c_str(), name.size()) != 0) continue;
    std::size_t start = colon + 1;
    while (start < line.size() && line[start] == ' ') ++start;
    values.push_back(line.substr(start));
  }
  return values;
}

}  // namespace larkspire::php::testing
