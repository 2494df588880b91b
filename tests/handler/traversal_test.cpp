#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "handler_server.h"
#include "support/test_support.h"

namespace larkspire::handler {
namespace {

using larkspire::testing::RawResponse;
using larkspire::testing::send_raw;
using larkspire::testing::TempDir;
using testing::HandlerServer;
using testing::request;

std::string repeat(const std::string& text, int count) {
  std::string result;
  for (int i = 0; i < count; ++i) result += text;
  return result;
}

std::vector<std::string> corpus() {
  std::vector<std::string> targets = {
      "/../secret.txt",
      "/..%2fsecret.txt",
      "/..%2Fsecret.txt",
      "/%2e%2e/secret.txt",
      "/%2E%2E/secret.txt",
      "/%2e%2e%2fsecret.txt",
      "/%2E%2E%2Fsecret.txt",
      "/.%2e/secret.txt",
      "/%2e./secret.txt",
      "/..",
      "/../",
      "/%2e%2e",
      "//../secret.txt",
      "/.//..//secret.txt",
      "/./../secret.txt",
      "/x/../../secret.txt",
      "/x/%2e%2e/%2e%2e/secret.txt",
      "/..\\secret.txt",
      "/..%5csecret.txt",
      "/..%5Csecret.txt",
      "/%5c..%5csecret.txt",
      "\\..\\secret.txt",
      "/..%00/secret.txt",
      "/%00../secret.txt",
      "/../secret.txt%00",
      "/../secret.txt%00.html",
      "/%c0%ae%c0%ae/secret.txt",
      "/%C0%AE%C0%AE%C0%AFsecret.txt",
      "/%e0%80%ae%e0%80%ae/secret.txt",
      "/%c0%2e%c0%2e/secret.txt",
      "/%252e%252e/secret.txt",
      "/...//secret.txt",
      "/..../secret.txt",
      "/../www2/secret.txt",
      "/..%2fwww2%2fsecret.txt",
      "/../www2/",
      "/../www2",
      "http://127.0.0.1/../secret.txt",
      "/;/../secret.txt",
      "/..;/secret.txt",
      "/../secret.txt?x=1",
      "/" + repeat("../", 300) + "secret.txt",
      "/" + repeat("a/", 1000) + repeat("../", 1001) + "secret.txt",
      "/" + repeat("..%2f", 300) + "secret.txt",
      "/" + repeat("x", 5000) + "/../../secret.txt",
  };
  return targets;
}

TEST(Traversal, NeverServesAByteFromOutsideTheRoot) {
  TempDir base;
  base.write("secret.txt", "TOPSECRET outside");
  base.write("www2/secret.txt", "TOPSECRET sibling");
  base.write("www/index.txt", "inside");
  HandlerServer server(base.str() + "/www");
  for (const std::string& target : corpus()) {
    for (const char* method : {"GET", "HEAD", "POST"}) {
      RawResponse response = send_raw(server.port(), request(method, target), false,
                                      std::chrono::seconds(5));
      std::string shown = target.substr(0, 80);
      EXPECT_EQ(response.raw.find("TOPSECRET"), std::string::npos) << method << " " << shown;
      // Nor a listing of the folder above the root.
      EXPECT_EQ(response.raw.find(">www2/</a>"), std::string::npos) << method << " " << shown;
      EXPECT_EQ(response.raw.find(">secret.txt</a>"), std::string::npos) << method << " " << shown;
      if (response.parsed) {
        EXPECT_NE(response.status_code, 200) << method << " " << shown;
      }
    }
  }
  // The server is still answering.
  EXPECT_EQ(larkspire::testing::http_get(server.port(), "/index.txt").body, "inside");
}

}  // namespace
}  // namespace larkspire::handler
