/*
 * Fetches folder listings over loopback from a HandlerServer and compares them with pages built by
 * hand. Each test gets its own temporary folder with fixed sizes and times, starts a server on it
 * and reads pages with HttpGet. Locale and time zone are process-wide, so they are set once for
 * the suite, before a test starts a server. Besides the page text, the tests follow the links back
 * to their files and request one page from several threads at once.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "handler_server.h"
#include "support/test_support.h"

namespace larkspire::handler {
namespace {

namespace fs = std::filesystem;
using larkspire::testing::HttpGet;
using larkspire::testing::RawResponse;
using larkspire::testing::SetModified;
using larkspire::testing::TempDir;
using testing::HandlerServer;

class ListingOverHttp : public ::testing::Test {
 protected:
  // The environment is changed here, while no server of this suite is running, because setenv must
  // not race with threads that read it.
  static void SetUpTestSuite() {
    // Fixed texts: the C locale's fallbacks, times in UTC.
    ::setenv("LC_ALL", "C", 1);
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
  }

  void SetUp() override {
    // 2001-09-09 01:46:40 UTC, plus odd seconds that show rounded down.
    const std::time_t base = 1000000000;
    // 2000 bytes are about 1.95 KB and show as "2KB"; the time, 01:46:41, shows as 01:46:40.
    SetModified(root_.Write("b.txt", std::string(2000, 'b')), base + 1);
    // 1023 is the largest size still shown in bytes, as "1,023B".
    SetModified(root_.Write("a.txt", std::string(1023, 'a')), base + 61);
    SetModified(root_.Write(".hidden", ""), base + 3599);
    SetModified(root_.Write("A dir/x.bin", "12345"), base + 86400);
    // Must come after the write of x.bin: creating a file in a folder updates the folder's own
    // modification time.
    SetModified(root_.Path() / "A dir", base + 7);
  }

  // Outlives the server, which is a local of the test body and so is destroyed before the
  // fixture's members.
  TempDir root_;
};

const std::string kTop =
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 3.2 Final//EN\">\r\n"
    "<html>\r\n";

// Builds one expected entry line, with the name padded to the 20-column minimum: "a.txt" gets 15
// spaces, then the fixed two. The name can have at most 20 characters, since the unsigned
// subtraction would wrap on a longer one. Nothing is escaped here, so callers pass an href that is
// already encoded and a name that needs no HTML escaping.
std::string Entry(const char* icon, const std::string& href, const std::string& name,
                  const std::string& rest) {
  return std::string("<img src=\"/larkspire_icons/") + icon + "\" alt=\"\"> <a href=\"" + href +
         "\">" + name + "</a>" + std::string(20 - name.size(), ' ') + "  " + rest + "\r\n";
}

// The page up to its signature line, which is checked for its shape only.
void ExpectPage(const RawResponse& response, const std::string& expected_start) {
  // An ASSERT leaves only this helper, not the calling test, so a caller that did more afterwards
  // would carry on.
  ASSERT_EQ(response.status_code, 200) << response.raw;
  EXPECT_EQ(response.Header("Content-Type"), "text/html; charset=UTF-8");
  EXPECT_EQ(response.Header("Content-Length"), std::to_string(response.body.size()));
  // Has to stop on a mismatch: with a body shorter than the expected start, the substr below would
  // throw.
  ASSERT_EQ(response.body.substr(0, expected_start.size()), expected_start);
  std::string rest = response.body.substr(expected_start.size());
  EXPECT_TRUE(rest.starts_with("<hr></pre>\r\n<address>")) << rest;
  EXPECT_TRUE(rest.ends_with("</address>\r\n</body></html>\r\n")) << rest;
  // One line break each for the closing rule, the address line and the end of the document, so no
  // entry can hide in the unchecked part.
  EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 3) << rest;
}

// The folder comes first, its size is shown as "-", and the hidden file is listed like the others.
// The expected seconds are the even ones at or below those set in SetUp, such as 02:46:38 for
// 02:46:39.
TEST_F(ListingOverHttp, RootPageByteForByte) {
  HandlerServer server(root_.Str());
  std::string expected =
      kTop +
      "<head><title>Index of /</title></head>\r\n"
      "<body>\r\n"
      "<h1>Index of /</h1>\r\n"
      "<pre>\r\n"
      "<img src=\"/larkspire_icons/blank.gif\" alt=\"\"> Name" + std::string(16, ' ') +
      "  Last modified         Size\r\n"
      "<hr>" +
      Entry("folder.gif", "A%20dir/", "A dir/", "09-Sep-2001 01:46:46  -") +
      Entry("generic.gif", ".hidden", ".hidden", "09-Sep-2001 02:46:38  0B") +
      Entry("generic.gif", "a.txt", "a.txt", "09-Sep-2001 01:47:40  1,023B") +
      Entry("generic.gif", "b.txt", "b.txt", "09-Sep-2001 01:46:40  2KB");
  ExpectPage(HttpGet(server.Port(), "/"), expected);
}

// The request uses "%20", while title and heading show the decoded path. The parent line comes
// straight after the rule, ahead of the entries.
TEST_F(ListingOverHttp, SubfolderPageHasTheParentLine) {
  HandlerServer server(root_.Str());
  std::string expected =
      kTop +
      "<head><title>Index of /A dir/</title></head>\r\n"
      "<body>\r\n"
      "<h1>Index of /A dir/</h1>\r\n"
      "<pre>\r\n"
      "<img src=\"/larkspire_icons/blank.gif\" alt=\"\"> Name" + std::string(16, ' ') +
      "  Last modified         Size\r\n"
      "<hr>"
      "<img src=\"/larkspire_icons/back.gif\" alt=\"\"> <a href=\"../\">Parent Directory</a>\r\n" +
      Entry("generic.gif", "x.bin", "x.bin", "10-Sep-2001 01:46:40  5B");
  ExpectPage(HttpGet(server.Port(), "/A%20dir/"), expected);
}

// The heading keeps the path as asked for, but the parent line depends on the folder it resolves
// to. Comparing the request path with "/" would wrongly offer a way up here.
TEST_F(ListingOverHttp, RootReachedThroughADetourIsStillTheRoot) {
  HandlerServer server(root_.Str());
  RawResponse response = HttpGet(server.Port(), "/A%20dir/../");
  ASSERT_EQ(response.status_code, 200);
  EXPECT_EQ(response.body.find("Parent Directory"), std::string::npos);
  EXPECT_NE(response.body.find("<h1>Index of /A dir/../</h1>"), std::string::npos);
}

TEST_F(ListingOverHttp, EveryLinkOpensItsEntry) {
  // Names a browser would otherwise misread; each link, resolved against
  // the folder, must fetch that entry.
  const std::string names[] = {"with space.txt", "amp&er.txt",  "hash#.txt", "per%cent.txt",
                               "quest?ion.txt",  "semi;colon.txt", "caf\xC3\xA9.txt",
                               "plus+[x].txt",   "quote\"d.txt",
                               // Not a scheme, not a "/" to the browser, not a climb.
                               "javascript:alert(document.domain)", "a:b.txt", "back\\slash.txt",
                               "..dotdot.txt", "...", "...."};
  // Each file holds its own name, so a link that opens the wrong entry is caught even when the
  // status is 200.
  for (const auto& name : names) root_.Write("odd/" + name, "content of " + name);
  HandlerServer server(root_.Str());
  RawResponse page = HttpGet(server.Port(), "/odd/");
  ASSERT_EQ(page.status_code, 200);
  for (const auto& name : names) {
    // Find the href of this entry's line and undo the page's HTML escaping.
    std::string escaped_name = name;
    // "&" has to be replaced first, or the "&" of a fresh "&quot;" would be escaped again. Moving
    // on by the length of the replacement keeps the search from finding the "&" inside "&amp;"
    // forever.
    for (auto [from, to] : {std::pair<std::string, std::string>{"&", "&amp;"}, {"\"", "&quot;"}}) {
      for (std::size_t at = 0; (at = escaped_name.find(from, at)) != std::string::npos;
           at += to.size()) {
        escaped_name.replace(at, from.size(), to);
      }
    }
    auto text = page.body.find("\">" + escaped_name + "</a>");
    ASSERT_NE(text, std::string::npos) << name;
    // Searches backwards from the link text for the nearest anchor; 9 is the length of the text
    // searched for, so href_start is the first character of the link itself.
    auto href_start = page.body.rfind("<a href=\"", text) + 9;
    std::string href = page.body.substr(href_start, text - href_start);
    for (auto [from, to] : {std::pair<std::string, std::string>{"&amp;", "&"}, {"&quot;", "\""}}) {
      for (std::size_t at = 0; (at = href.find(from, at)) != std::string::npos; at += to.size()) {
        href.replace(at, from.size(), to);
      }
    }
    EXPECT_EQ(href.find_first_of("?# ;\\"), std::string::npos) << href;
    // A ":" before any "/" would be read as a scheme.
    auto colon = href.find(':');
    // Passes when the colon is encoded, or when a slash stands before it, as in "./a:b.txt".
    EXPECT_TRUE(colon == std::string::npos || href.find('/') < colon) << href;
    RawResponse file = HttpGet(server.Port(), "/odd/" + href);
    EXPECT_EQ(file.status_code, 200) << name << " via " << href;
    EXPECT_EQ(file.body, "content of " + name) << name << " via " << href;
  }
}

TEST_F(ListingOverHttp, ManyThreadsGetTheSamePage) {
  // 37 and 200 share no factor, so i * 37 % 200 gives each number from 0 to 199 once, in the mixed
  // order 0, 37, 74 and so on.
  for (int i = 0; i < 200; ++i) root_.Write("many/" + std::to_string(i * 37 % 200) + "_Name", "x");
  HandlerServer server(root_.Str());
  // The first requests run at once, so the locale and collation set-up is
  // raced too.
  std::vector<std::string> bodies(8 * 10);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Each thread writes only its own ten slots, thread 7 for example 70 to 79, and the vector
      // never grows meanwhile, so no lock is needed.
      for (int i = 0; i < 10; ++i) bodies[t * 10 + i] = HttpGet(server.Port(), "/many/").body;
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string& expected = bodies[0];
  // Without these two checks, equal error pages or empty bodies would pass the comparison below.
  EXPECT_NE(expected.find(">0_Name</a>"), std::string::npos);
  EXPECT_NE(expected.find(">199_Name</a>"), std::string::npos);
  for (const auto& body : bodies) EXPECT_EQ(body, expected);
}

}  // namespace
}  // namespace larkspire::handler
