#pragma once
// A loopback HTTP server running the request handler with a PHP runner, the
// test fixtures, and a few request helpers.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "support/php_site.h"
#include "support/test_support.h"

namespace larkspire::php::testing {

// The handler behind a real server on 127.0.0.1 and a port the system
// picks, with the gateway's worker processes serving beside it.
using PhpSite = larkspire::testing::PhpSite;

// What the site's HTTP server sends as its name: the tests' gateways report
// it to scripts as SERVER_SOFTWARE, as the program's gateway does.
inline constexpr const char* kTestServerSoftware = "Larkspire";

std::filesystem::path FixturesDir();
std::filesystem::path SiteDir();

// "GET target HTTP/1.1" with Host, Connection: close and `extra` header lines
// (each ending in CR LF).
larkspire::testing::RawResponse Get(std::uint16_t port, const std::string& target,
                                    const std::string& extra = "");
// A POST with the body and its content type.
larkspire::testing::RawResponse Post(std::uint16_t port, const std::string& target,
                                     const std::string& content_type, const std::string& body,
                                     const std::string& extra = "");

// Percent-encodes a query value.
std::string QueryEncode(const std::string& text);

// The dump.php output: "S:name=value" lines by prefix and name.
std::map<std::string, std::string> DumpSection(const std::string& body, char section);

// "name=value" lines (opcache.php's report) by name.
std::map<std::string, std::string> NameValueLines(const std::string& body);

// Standard error of this process sent to a file while the object lives
// (worker processes write there too when their site is served while it
// lives: a worker's standard error is the program's of that moment).
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture() { Restore(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Puts standard error back and returns what was written meanwhile.
  std::string Restore();

 private:
  larkspire::testing::TempDir dir_;
  std::string path_ = dir_.Str() + "/stderr";
  int saved_;
};

// Every value of a header, in order.
std::vector<std::string> HeaderValues(const larkspire::testing::RawResponse& response,
                                      const std::string& name);

}  // namespace larkspire::php::testing
