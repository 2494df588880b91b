/*
 * Calls ListingPage and FormatListingTime directly with hand-made entries, so no folder, server or
 * clock is involved. Expected pages are put together from the same few pieces: head, column
 * heading, parent line and entries. The closing part is cut off with TailOf and checked on its
 * own. The last test covers the step before formatting, turning a time stamp into local time with
 * even seconds.
 */
#include "handler/listing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

namespace larkspire::handler {
namespace {

platform::LocalFileTime At(int year, int month, int day, int hour, int minute, int second) {
  return platform::LocalFileTime{year, month, day, hour, minute, second};
}

const std::string kHead =
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 3.2 Final//EN\">\r\n"
    "<html>\r\n";

// The filler is the width of the name column less the 4 letters of "Name", so 16 stands for the
// minimum width of 20.
std::string ColumnHeads(std::size_t filler) {
  return "<img src=\"/larkspire_icons/blank.gif\" alt=\"\"> Name" + std::string(filler, ' ') +
         "  Last modified         Size\r\n";
}

const std::string kParentLine =
    "<img src=\"/larkspire_icons/back.gif\" alt=\"\"> <a href=\"../\">Parent Directory</a>\r\n";

// Everything after the entries; the signature's wording is ours, its shape
// (one address line with the server's name and a link to a new window) is
// checked separately.
std::string TailOf(const std::string& page) { return page.substr(page.find("<hr></pre>\r\n")); }

// The trailing "/" makes "docs/" a folder, so its 4096 bytes appear as "-". The flag passed as
// true asks for the parent line. The five-letter names each need 15 spaces to fill 20 columns.
TEST(ListingPage, SmallFolderByteForByte) {
  std::vector<ListingEntry> list = {
      {"docs/", At(2023, 11, 5, 9, 7, 4), 4096},
      {"a.txt", At(2024, 2, 29, 23, 59, 58), 1536},
      {"empty", At(1999, 1, 1, 0, 0, 0), 0},
  };
  std::string page = ListingPage(list, "/sub/", true, platform::LocaleInfo::Fallback());
  std::string expected =
      kHead +
      "<head><title>Index of /sub/</title></head>\r\n"
      "<body>\r\n"
      "<h1>Index of /sub/</h1>\r\n"
      "<pre>\r\n" +
      ColumnHeads(16) + "<hr>" + kParentLine +
      "<img src=\"/larkspire_icons/folder.gif\" alt=\"\"> <a href=\"docs/\">docs/</a>" +
      std::string(15, ' ') + "  05-Nov-2023 09:07:04  -\r\n" +
      "<img src=\"/larkspire_icons/generic.gif\" alt=\"\"> <a href=\"a.txt\">a.txt</a>" +
      std::string(15, ' ') + "  29-Feb-2024 23:59:58  2KB\r\n" +
      "<img src=\"/larkspire_icons/generic.gif\" alt=\"\"> <a href=\"empty\">empty</a>" +
      std::string(15, ' ') + "  01-Jan-1999 00:00:00  0B\r\n";
  ASSERT_EQ(page.substr(0, expected.size()), expected);
  std::string tail = TailOf(page);
  EXPECT_TRUE(tail.starts_with("<hr></pre>\r\n<address>")) << tail;
  EXPECT_TRUE(tail.ends_with("</address>\r\n</body></html>\r\n")) << tail;
  // The start and the tail together must make up the whole page, so nothing extra can stand
  // between the last entry and the closing rule.
  EXPECT_EQ(page.size(), expected.size() + tail.size());
}

TEST(ListingPage, SignatureNamesTheServerAndOpensANewWindow) {
  std::string tail = TailOf(ListingPage({}, "/", false, platform::LocaleInfo::Fallback()));
  // 12 is the length of "<hr></pre>" and its line break; the signature runs from there to the next
  // line break.
  std::string signature = tail.substr(12, tail.find("\r\n", 12) - 12);
  EXPECT_TRUE(signature.starts_with("<address>")) << signature;
  EXPECT_TRUE(signature.ends_with("</address>")) << signature;
  EXPECT_NE(signature.find("larkspire"), std::string::npos) << signature;
  EXPECT_NE(signature.find("target=\"_blank\""), std::string::npos) << signature;
}

TEST(ListingPage, EmptyRootHasNoParentLineAndNoEntries) {
  std::string page = ListingPage({}, "/", false, platform::LocaleInfo::Fallback());
  // The two rules must touch, which proves that nothing is written between heading and end.
  EXPECT_NE(page.find(ColumnHeads(16) + "<hr><hr></pre>\r\n"), std::string::npos) << page;
  EXPECT_EQ(page.find("Parent Directory"), std::string::npos);
}

// The name column is as wide as the longest name, but at least 20. Each case's name fills it
// exactly, so entry_filler is 0 and heading_filler is the width less 4: a 25-letter name gives 21.
TEST(ListingPage, WidthFollowsTheLongestName) {
  struct Case {
    std::string name;
    std::size_t heading_filler;
    std::size_t entry_filler;
  };
  const Case cases[] = {
      {std::string(20, 'n'), 16, 0},
      {std::string(25, 'n'), 21, 0},
      // A folder counts with its "/".
      {std::string(24, 'd') + "/", 21, 0},
      // UTF-8 counts characters: 21 letters "é" take 42 bytes.
      {[] {
         // Counting bytes instead of characters would make the column 42 wide and the heading
         // filler 38, not 17.
         std::string s;
         for (int i = 0; i < 21; ++i) s += "\xC3\xA9";
         return s;
       }(),
       17, 0},
      // Bytes that are not UTF-8 count one each.
      {std::string(22, '\xE9'), 18, 0},
  };
  for (const Case& c : cases) {
    // The second entry, "b", is one letter long and needs width - 1 spaces, which is
    // heading_filler + 3.
    std::vector<ListingEntry> list = {{c.name, At(2020, 1, 2, 3, 4, 6), 1}, {"b", At(2020, 1, 2, 3, 4, 6), 1}};
    std::string page = ListingPage(list, "/", false, platform::LocaleInfo::Fallback());
    EXPECT_NE(page.find(ColumnHeads(c.heading_filler)), std::string::npos) << c.name;
    EXPECT_NE(page.find(">" + c.name + "</a>" + std::string(c.entry_filler, ' ') + "  02-Jan"),
              std::string::npos)
        << c.name;
    // The short name is padded to the same column.
    EXPECT_NE(page.find(">b</a>" + std::string(c.heading_filler + 3, ' ') + "  02-Jan"),
              std::string::npos)
        << c.name;
  }
}

// Folders are moved to the front, but neither group is sorted: "zeta/" stays ahead of "alpha/" and
// "b.txt" ahead of "a.txt". Sorting is left to whoever fills the list.
TEST(ListingPage, FoldersComeBeforeFilesInListOrder) {
  std::vector<ListingEntry> list = {{"b.txt", {}, 1}, {"zeta/", {}, 0}, {"a.txt", {}, 1}, {"alpha/", {}, 0}};
  std::string page = ListingPage(list, "/", false, platform::LocaleInfo::Fallback());
  auto zeta = page.find(">zeta/<");
  auto alpha = page.find(">alpha/<");
  auto b = page.find(">b.txt<");
  auto a = page.find(">a.txt<");
  // Checking the last position is enough. npos is the largest value, so another missing name would
  // fail one of the comparisons below, while a missing "a.txt" would pass them.
  ASSERT_NE(a, std::string::npos);
  EXPECT_LT(zeta, alpha);
  EXPECT_LT(alpha, b);
  EXPECT_LT(b, a);
}

// Link text is only HTML-escaped. A link is percent-encoded first, as with "?" to "%3F" and "%" to
// "%25", and its "&" and quotes are then HTML-escaped. The folder's closing "/" stays as it is.
TEST(ListingPage, EscapesTitleNamesAndLinks) {
  std::vector<ListingEntry> list = {{"R&D <x> \"q\"/", {}, 0}, {"a&b\"c?d;e#f%g h.txt", {}, 1}};
  std::string page = ListingPage(list, "/<b>&\"x\"/", true, platform::LocaleInfo::Fallback());
  EXPECT_NE(page.find("<title>Index of /&lt;b&gt;&amp;&quot;x&quot;/</title>"), std::string::npos);
  EXPECT_NE(page.find("<h1>Index of /&lt;b&gt;&amp;&quot;x&quot;/</h1>"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"R&amp;D%20%3Cx%3E%20&quot;q&quot;/\">"
                      "R&amp;D &lt;x&gt; &quot;q&quot;/</a>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<a href=\"a&amp;b&quot;c%3Fd%3Be%23f%25g%20h.txt\">"
                      "a&amp;b&quot;c?d;e#f%g h.txt</a>"),
            std::string::npos)
      << page;
  // Widths count the name as read, before escaping: 12 characters -> 8 more.
  EXPECT_NE(page.find("&quot;q&quot;/</a>" + std::string(8, ' ') + "  "), std::string::npos);
}

TEST(ListingTime, PatternAndLocaleTexts) {
  platform::LocaleInfo fallback = platform::LocaleInfo::Fallback();
  EXPECT_EQ(FormatListingTime(At(2024, 12, 31, 23, 5, 8), fallback), "31-Dec-2024 23:05:08");
  // The year is padded to four digits.
  EXPECT_EQ(FormatListingTime(At(987, 7, 1, 0, 0, 0), fallback), "01-Jul-0987 00:00:00");
  platform::LocaleInfo other = fallback;
  // The array counts from 0 and the month from 1, so index 2 is March. The dashes of the date stay
  // when the locale's time separator changes.
  other.short_month_names[2] = "M\xC3\xA4r";
  other.time_separator = ".";
  EXPECT_EQ(FormatListingTime(At(2024, 3, 9, 7, 8, 10), other), "09-M\xC3\xA4r-2024 07.08.10");
}

TEST(ListingTime, LocalTimeCountsSecondsInTwoSecondSteps) {
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  // 2001-09-09 01:46:40 UTC.
  const std::int64_t base = 1000000000;
  for (int offset : {0, 1, 37, 58, 59}) {
    platform::LocalFileTime time = platform::LocalFileTimeOf(base + offset);
    // Worked for offset 37: 40 + 37 is 77, which leaves second 17, and the integer division by 2
    // and back gives 16. The minute moves on by 77 / 60 = 1, to 47.
    int expected_second = (40 + offset) % 60 / 2 * 2;
    EXPECT_EQ(time.second, expected_second) << offset;
    EXPECT_EQ(time.minute, 46 + (40 + offset) / 60) << offset;
  }
  platform::LocalFileTime time = platform::LocalFileTimeOf(base + 37);
  EXPECT_EQ(FormatListingTime(time, platform::LocaleInfo::Fallback()), "09-Sep-2001 01:47:16");
}

}  // namespace
}  // namespace larkspire::handler
