// Large request bodies: a script reads them whole while the server holds
// them outside its memory, and memory comes back after them.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "engine_environment.h"

namespace larkspire::php::testing {
namespace {

using larkspire::testing::ClientSocket;
using larkspire::testing::ParseResponse;
using larkspire::testing::RawResponse;

// A field of /proc/self/status in kB.
long StatusKb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// The peak resident size counts from now on.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Sends `blocks` blocks of 1 MiB (block i: the eight digits of i over and
// over) to `target`, one block in memory at a time.
RawResponse SendBlocks(const std::string& target, int blocks) {
  ClientSocket client(EngineSite().Port());
  client.Send("POST " + target + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
              "application/octet-stream\r\nContent-Length: " +
              std::to_string(static_cast<std::uint64_t>(blocks) << 20) +
              "\r\n\r\n");
  for (int i = 0; i < blocks; ++i) {
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08d", i);
    std::string block;
    block.reserve(1u << 20);
    for (int j = 0; j < 131072; ++j) block.append(digits, 8);
    client.Send(block);
  }
  return ParseResponse(client.ReadAll(std::chrono::seconds(120)));
}

constexpr long kMegabyteKb = 1024;

TEST(PhpBodies, A200MegabyteBodyReachesTheScriptWholeWithoutTheServerHoldingIt) {
  ASSERT_EQ(Get(EngineSite().Port(), "/echo.php").status_code, 200);  // engine warmed up
  const long idle = StatusKb("VmRSS");
  ResetPeak();
  RawResponse script = SendBlocks("/input_hash.php?blocks=200", 200);
  EXPECT_EQ(script.status_code, 200) << script.raw.substr(0, 300);
  EXPECT_EQ(script.body, std::to_string(200u << 20) + " intact");
  const long script_peak = StatusKb("VmHWM") - idle;
  EXPECT_LT(script_peak, 100 * kMegabyteKb) << "peak above idle, kB";

  // Bodies to a file are read past; nothing stays behind either way.
  for (int i = 0; i < 3; ++i) {
    RawResponse file = SendBlocks("/static.txt", 100);
    EXPECT_EQ(file.status_code, 200);
    EXPECT_EQ(file.body, "static text\n");
  }
  EXPECT_LT(StatusKb("VmHWM") - idle, 100 * kMegabyteKb) << "peak above idle, kB";
  EXPECT_LT(StatusKb("VmRSS") - idle, 30 * kMegabyteKb) << "left above idle, kB";
  std::printf("idle %ld kB; peak above idle: script body %ld kB, then file bodies %ld kB; left %ld kB\n",
              idle, script_peak, StatusKb("VmHWM") - idle, StatusKb("VmRSS") - idle);
}

}  // namespace
}  // namespace larkspire::php::testing
