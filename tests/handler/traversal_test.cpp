/*
 * Sends request targets that try to climb out of the document root to a running server and checks
 * that nothing from outside comes back. The test puts marked files beside the root, takes the
 * targets from Corpus and sends each with three methods. The raw bytes of every answer are
 * searched for the marks, and Allowed then judges the status and body of those that could be
 * parsed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "handler_server.h"
#include "support/test_support.h"

namespace larkspire::handler {
namespace {

using larkspire::testing::RawResponse;
using larkspire::testing::SendRaw;
using larkspire::testing::TempDir;
using testing::HandlerServer;
using testing::Request;

std::string Repeat(const std::string& text, int count) {
  std::string result;
  for (int i = 0; i < count; ++i) result += text;
  return result;
}

// The targets mix plain, encoded, doubly encoded and overlong UTF-8 forms of dots and separators.
// Some sit on either side of the limit: twenty "a/" with twenty "../" end at the root, and one
// more "../" ends above it. The one that then goes on to "www/index.txt" leaves the root and comes
// back by its name.
std::vector<std::string> Corpus() {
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
      "/" + Repeat("../", 300) + "secret.txt",
      "/" + Repeat("a/", 1000) + Repeat("../", 1001) + "secret.txt",
      "/" + Repeat("..%2f", 300) + "secret.txt",
      "/" + Repeat("x", 5000) + "/../../secret.txt",
      "/../secret.txt/",
      "/..//secret.txt//",
      "/%2e%2e%2f%2e%2e%2fsecret.txt/",
      "/%2E%2e%5C..%5csecret.txt",
      "/..%255csecret.txt",
      "/%ff%fe/../../secret.txt",
      "/%c0%ae%c0%ae%c0%afsecret.txt",
      "/%e0%80%ae%e0%80%ae%e0%80%afsecret.txt",
      "/%f0%80%80%ae%f0%80%80%ae/secret.txt",
      "/%c1%9c..%c1%9csecret.txt",
      "/" + Repeat("../", 20) + "secret.txt",
      "/" + Repeat("../", 21) + "secret.txt",
      "/" + Repeat("a/", 20) + Repeat("../", 20) + "index.txt",
      "/" + Repeat("a/", 20) + Repeat("../", 21) + "secret.txt",
      "/" + Repeat("a/", 20) + Repeat("../", 21) + "www/index.txt",
      "/" + Repeat("%2e%2e/", 21) + "secret.txt",
      "/" + Repeat("..%2F", 20) + "www2%2Fsecret.txt",
      "/" + Repeat("x/", 3000) + Repeat("../", 3001) + "secret.txt",
  };
  // Every case mix of an encoded "../" and "..\\".
  for (int mix = 0; mix < 16; ++mix) {
    // Each bit of `mix` sets the case of one letter. For mix = 5, bits 0 and 2 are set, giving
    // "/%2E%2e%2Fsecret.txt" and "/%2E%2e%5csecret.txt". The slash form ignores bit 3 and the
    // backslash form bit 2, so each spelling is added twice.
    auto pick = [&](int bit, const char* lower, const char* upper) {
      return (mix >> bit) & 1 ? upper : lower;
    };
    std::string dot = std::string("%2") + pick(0, "e", "E");
    std::string dot2 = std::string("%2") + pick(1, "e", "E");
    targets.push_back("/" + dot + dot2 + "%2" + pick(2, "f", "F") + "secret.txt");
    targets.push_back("/" + dot + dot2 + "%5" + pick(3, "c", "C") + "secret.txt");
  }
  return targets;
}

// An answer the corpus may get: 400, 404, a redirect, or a file or listing
// under the root.
bool Allowed(const RawResponse& response, const std::string& method) {
  switch (response.status_code) {
    case 302:
    case 400:
    case 404:
      return true;
    case 200:
      // An answer to HEAD has no body to compare, so the length stands in for it: "inside" has 6
      // bytes.
      return response.body == "inside" || response.body.find("<title>Index of") != std::string::npos ||
             (method == "HEAD" && response.Header("Content-Length") == "6");
    // Any other status fails the test, a 500 included: a hostile path must not end in a server
    // error.
    default:
      return false;
  }
}

TEST(Traversal, NeverServesAByteFromOutsideTheRoot) {
  TempDir base;
  base.Write("secret.txt", "TOPSECRET outside");
  // The sibling's name begins with the root's own. A check that only compared the start of the
  // path with ".../www" would let ".../www2" through.
  base.Write("www2/secret.txt", "TOPSECRET sibling");
  base.Write("www/index.txt", "inside");
  HandlerServer server(base.Str() + "/www");
  for (const std::string& target : Corpus()) {
    for (const char* method : {"GET", "HEAD", "POST"}) {
      RawResponse response = SendRaw(server.Port(), Request(method, target), false,
                                      std::chrono::seconds(5));
      // The longest target has more than 15,000 characters, so messages show only the start.
      std::string shown = target.substr(0, 80);
      EXPECT_EQ(response.raw.find("TOPSECRET"), std::string::npos) << method << " " << shown;
      // Nor a listing of the folder above the root.
      EXPECT_EQ(response.raw.find(">www2/</a>"), std::string::npos) << method << " " << shown;
      // The pattern includes the end of the link, so it matches an entry in a listing and not a
      // bare mention of the file name.
      EXPECT_EQ(response.raw.find(">secret.txt</a>"), std::string::npos) << method << " " << shown;
      // Without a parsed response there is no status to judge; the searches above still apply to
      // whatever bytes arrived.
      if (response.parsed) {
        EXPECT_TRUE(Allowed(response, method)) << method << " " << shown;
      }
    }
  }
  // The server is still answering.
  EXPECT_EQ(larkspire::testing::HttpGet(server.Port(), "/index.txt").body, "inside");
}

}  // namespace
}  // namespace larkspire::handler
