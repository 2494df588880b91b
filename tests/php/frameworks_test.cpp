// The real program under a framework's code, on each engine: Symfony's
// HttpFoundation from Debian's package (loaded through the engine's
// include_path) sees what it sees under php -S; and PHP settings a
// profile gives that PHP refuses, named at the start (with Debian's
// engine, as its zygote found them).

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>

#include "program_run.h"
#include "support/test_support.h"

namespace larkspire::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHttpFoundation =
    "/usr/share/php/Symfony/Component/HttpFoundation/autoload.php";

// What Symfony makes of a request's credentials.
constexpr const char* kRequestScript = R"(<?php
require 'Symfony/Component/HttpFoundation/autoload.php';
$request = Symfony\Component\HttpFoundation\Request::createFromGlobals();
echo json_encode([
    'user' => $request->getUser(),
    'password' => $request->getPassword(),
    'has' => $request->headers->has('Authorization'),
    'authorization' => $request->headers->get('Authorization'),
    'digest' => $request->server->get('PHP_AUTH_DIGEST'),
]);
)";

// A download: Symfony's BinaryFileResponse sets Content-Length, flushes
// and sends the file.
constexpr const char* kDownloadScript = R"(<?php
require 'Symfony/Component/HttpFoundation/autoload.php';
use Symfony\Component\HttpFoundation\BinaryFileResponse;
use Symfony\Component\HttpFoundation\Request;
// A type of its own: guessing one needs Symfony's Mime component.
$response = new BinaryFileResponse(__DIR__ . '/file.bin', 200,
    ['Content-Type' => 'application/octet-stream']);
$response->prepare(Request::createFromGlobals());
$response->send();
)";

// 100,000 bytes that show where a cut falls.
std::string FileContent() {
  std::string content;
  for (int i = 0; content.size() < 100000; ++i) content += std::to_string(i) + "\n";
  content.resize(100000);
  return content;
}

class PhpFrameworks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kHttpFoundation)) {
      GTEST_SKIP() << "php-symfony-http-foundation not installed (scripts/setup installs it)";
    }
    dir_.Write("site/request.php", kRequestScript);
    dir_.Write("site/download.php", kDownloadScript);
    dir_.Write("site/file.bin", FileContent());
    dir_.Write("site/path.php", "<?php echo get_include_path();");
  }

  // Starts a copy of the program in the folder `name` on the site, with
  // `profile_lines` in its profile.
  void Start(const std::string& name = "program", const std::string& profile_lines = "") {
    port_ = FreePort();
    dir_.Write(name + "/larkspire.ini", "[default]\nporta=" + std::to_string(port_) +
                                            "\nroot=" + (dir_.Path() / "site").string() +
                                            "\nlog=off\n" + profile_lines);
    run_.emplace(InstallProgram(dir_.Path() / name), dir_.Path() / name);
    ASSERT_NE(run_->WaitForLine(10s), "") << run_->Stderr();
  }

  void TearDown() override {
    if (!run_) return;
    run_->Signal(SIGTERM);
    EXPECT_EQ(run_->WaitExit(10s), std::optional<int>(0)) << run_->Stderr();
  }

  RawResponse Send(const std::string& method, const std::string& target,
                   const std::string& headers = "") {
    return SendRaw(port_,
                   method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + headers + "\r\n");
  }

  TempDir dir_;
  std::uint16_t port_ = 0;
  std::optional<ProgramRun> run_;
};

// No Authorization invented: getUser() is null and the header absent
// without credentials, and each scheme comes through as php -S gives it.
TEST_F(PhpFrameworks, SymfonySeesOnlyTheCredentialsSent) {
  Start();
  const struct {
    const char* what;
    std::string headers;
    std::string expected;
  } cases[] = {
      {"no credentials", "",
       R"({"user":null,"password":null,"has":false,"authorization":null,"digest":null})"},
      {"Basic", "Authorization: Basic dTpw\r\n",
       R"({"user":"u","password":"p","has":true,"authorization":"Basic dTpw","digest":null})"},
      {"Basic, empty", "Authorization: Basic Og==\r\n",
       R"({"user":"","password":"","has":true,"authorization":"Basic Og==","digest":null})"},
      {"Bearer", "Authorization: Bearer t0k\r\n",
       R"({"user":null,"password":null,"has":true,"authorization":"Bearer t0k","digest":null})"},
      {"Digest", "Authorization: Digest username=\"u\", realm=\"r\"\r\n",
       R"({"user":null,"password":null,"has":true,)"
       R"("authorization":"Digest username=\"u\", realm=\"r\"",)"
       R"("digest":"username=\"u\", realm=\"r\""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RawResponse r = Send("GET", "/request.php", c.headers);
    ASSERT_EQ(r.status_code, 200) << r.raw << run_->Stderr();
    EXPECT_EQ(r.body, c.expected);
  }
}

// BinaryFileResponse keeps its Content-Length, on GET, HEAD and a range.
TEST_F(PhpFrameworks, ABinaryFileResponseIsSentWithItsLength) {
  Start();
  const std::string content = FileContent();
  const struct {
    const char* method;
    std::string headers;
    int status;
    std::string length;
    std::string body;
  } cases[] = {
      {"GET", "", 200, "100000", content},
      {"HEAD", "", 200, "100000", ""},
      {"GET", "Range: bytes=10-19\r\n", 206, "10", content.substr(10, 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.headers);
    const RawResponse r = Send(c.method, "/download.php", c.headers);
    ASSERT_TRUE(r.parsed) << r.raw.substr(0, 300) << run_->Stderr();
    EXPECT_EQ(r.status_code, c.status);
    EXPECT_EQ(r.Header("Content-Length"), c.length);
    EXPECT_EQ(r.Header("Transfer-Encoding"), std::nullopt);
    EXPECT_TRUE(r.body == c.body) << r.body.size() << " bytes, " << c.body.size() << " expected";
  }
}

// Debian's include_path on either engine, and a profile's own wins.
TEST_F(PhpFrameworks, TheIncludePathIsDebiansUnlessTheProfileGivesOne) {
  Start();
  EXPECT_EQ(Send("GET", "/path.php").body, ".:/usr/share/php");
  run_->Signal(SIGTERM);
  EXPECT_EQ(run_->WaitExit(10s), std::optional<int>(0)) << run_->Stderr();
  Start("another", "php.include_path=.:/nowhere\n");
  EXPECT_EQ(Send("GET", "/path.php").body, ".:/nowhere");
  // Nothing of Debian's loads from there.
  const RawResponse r = Send("GET", "/request.php");
  EXPECT_EQ(r.body.find("\"user\""), std::string::npos) << r.body;
}

TEST(PhpProgramSettings, ValuesPhpRefusesAreNamedWithTheirProfileAndKeyAtTheStart) {
  TempDir dir;
  dir.Write("site/index.php", "<?php echo ini_get('max_execution_time');");
  const std::uint16_t port = FreePort();
  dir.Write("larkspire.ini", "[default]\nporta=" + std::to_string(port) +
                                 "\nroot=site\nlog=off\nphp.memory_limit=lots\n"
                                 "php.error_reporting=E_AL\nphp.max_execution_time=17\n");
  ProgramRun run(InstallProgram(dir.Path()), dir.Path());
  ASSERT_NE(run.WaitForLine(10s), "") << run.Stderr();
  EXPECT_EQ(HttpGet(port, "/index.php").body, "17");
  run.Signal(SIGTERM);
  EXPECT_EQ(run.WaitExit(10s), std::optional<int>(0));
  const std::string where =
      "larkspire: " + (dir.Path() / "larkspire.ini").string() + " [default]: ";
  const std::string errors = run.Stderr();
  EXPECT_NE(errors.find(where + "php.memory_limit=lots: PHP refuses it: Invalid \"memory_limit\" "
                                "setting. Invalid quantity \"lots\""),
            std::string::npos)
      << errors;
  EXPECT_NE(
      errors.find(where + "php.error_reporting=E_AL: PHP refuses it: E_AL is no PHP constant\n"),
      std::string::npos)
      << errors;
  // PHP's own words at its start, which name neither, are not written.
  EXPECT_EQ(errors.find("Unknown on line"), std::string::npos) << errors;
  EXPECT_EQ(run.Stdout().find("memory_limit"), std::string::npos) << run.Stdout();
}

}  // namespace
}  // namespace larkspire::testing
