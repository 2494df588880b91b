// The real program with its temporary folder on a small file system of its
// own (a tmpfs mounted in a mount namespace of the program's): a request
// body that does not fit is answered, and logged, and the server goes on.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "program_run.h"
#include "support/test_support.h"

namespace larkspire::reliability {
namespace {

using larkspire::testing::FreePort;
using larkspire::testing::HttpGet;
using larkspire::testing::SendRaw;
using namespace std::chrono_literals;

std::string Post(std::size_t body_bytes) {
  return "POST /up.php HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n"
         "Content-Length: " +
         std::to_string(body_bytes) + "\r\n\r\n" + std::string(body_bytes, 'x');
}

TEST(DiskFull, ABodyThatDoesNotFitIsAnswered507AndLogged) {
  larkspire::testing::TempDir dir;
  const std::string spool = dir.Str() + "/spool";
  std::filesystem::create_directory(spool);
  // The mount is tried once on its own, so that a system that refuses it
  // skips the test rather than failing it.
  const std::string probe =
      "unshare -m sh -c 'mount -t tmpfs -o size=4m tmpfs " + spool + "' >/dev/null 2>&1";
  if (std::system(probe.c_str()) != 0) {
    GTEST_SKIP() << "no tmpfs can be mounted in a mount namespace here (unshare -m / mount refused)";
  }
  dir.Write("site/up.php", "<?php echo strlen(file_get_contents('php://input'));");
  dir.Write("site/index.html", "static");
  const std::uint16_t port = FreePort();
  dir.Write("larkspire.ini",
            "[default]\nporta=" + std::to_string(port) + "\nroot=site\nlog=off\n");
  larkspire::testing::InstallProgram(dir.Path());
  const auto wrapper = dir.Write(
      "run-on-tmpfs", "#!/bin/sh\nexec unshare -m sh -c 'mount -t tmpfs -o size=4m tmpfs " + spool +
                          " && TMPDIR=" + spool + " exec ./larkspire'\n");
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  larkspire::testing::ProgramRun run(wrapper, dir.Path());
  ASSERT_NE(run.WaitForLine(10s), "") << run.Stderr();

  // 9 MiB on a 4 MiB file system: the rest of the body is read past, so
  // the answer arrives whole while the client is still sending.
  auto full = SendRaw(port, Post(9 << 20), false, 20s);
  ASSERT_TRUE(full.parsed) << full.raw.substr(0, 200);
  EXPECT_EQ(full.status_line, "HTTP/1.1 507 Insufficient Storage");
  EXPECT_EQ(full.Header("Connection"), "close");
  EXPECT_NE(full.body.find("507 Insufficient Storage"), std::string::npos) << full.body;
  EXPECT_LT(full.body.size(), 200u);
  EXPECT_NE(run.Stderr().find("larkspire: Cannot store the request body. No space left on device"),
            std::string::npos)
      << run.Stderr();

  // The space the failed body took is back: 1.5 MiB (a file, beyond the
  // memory a body may take, and the engine's own copy of it) fits, and the
  // server serves on.
  auto fits = SendRaw(port, Post(3 << 19), false, 20s);
  EXPECT_EQ(fits.status_code, 200) << fits.raw.substr(0, 300);
  EXPECT_EQ(fits.body, std::to_string(3 << 19));
  EXPECT_EQ(HttpGet(port, "/index.html").body, "static");

  run.Signal(SIGTERM);
  EXPECT_EQ(run.WaitExit(10s), std::optional<int>(0));
}

}  // namespace
}  // namespace larkspire::reliability
