/*
 * Checks the list of header lines and the phrases that go with status codes. The list test builds
 * one list and then deletes from it, so its later expectations depend on the positions left by the
 * earlier steps. The phrase test is a plain table of codes and exact texts.
 */
#include <gtest/gtest.h>

#include "http/header_lines.h"
#include "http/reason_phrases.h"

namespace larkspire::http {
namespace {

// Lookups by name stop at the first match: the list holds two Content-Type lines, at 0 and 2, and
// only the one at 0 is seen until it is deleted.
TEST(HeaderLines, LooksUpTheFirstLineByNameWithoutCaseAndTrimsItsValue) {
  HeaderLines list;
  list.Add("Content-Type:  text/plain  ");
  list.Add("X-Empty:");
  list.Add("content-type: text/html");
  list.Add("No colon here");
  list.Add("Location: http://h/a:b");

  EXPECT_EQ(list.Count(), 5u);
  EXPECT_EQ(list.Values("CONTENT-TYPE"), "text/plain");
  EXPECT_EQ(list.IndexOfName("content-type"), 0u);
  EXPECT_EQ(list.Values("Location"), "http://h/a:b");  // split at the first ":"
  // An empty value and a missing line both read as "". IndexOfName tells them apart: 1 for
  // X-Empty, nothing for Missing.
  EXPECT_EQ(list.Values("X-Empty"), "");
  EXPECT_EQ(list.IndexOfName("X-Empty"), 1u);
  // A line without a colon is kept and counts as a name in full.
  EXPECT_EQ(list.IndexOfName("No colon here"), 3u);
  EXPECT_EQ(list.Values("Missing"), "");
  EXPECT_FALSE(list.IndexOfName("Missing").has_value());

  // The lines behind the deleted one move up, so the text/html line goes from 2 to 1 and becomes
  // the first match.
  list.Delete(0);
  EXPECT_EQ(list.Count(), 4u);
  EXPECT_EQ(list.Values("Content-Type"), "text/html");
  EXPECT_EQ(list.IndexOfName("Content-Type"), 1u);
  list.Delete(99);  // out of range: nothing
  EXPECT_EQ(list.Count(), 4u);
}

// The table's own texts stand; the registered codes it lacks get their
// registered phrase; anything else is unknown.
TEST(ReasonPhrases, FromTheTableTheRegistryOrUnknown) {
  // Phrases are compared to the letter. Code 302 shows which source goes first: the table's "Moved
  // Temporarily" is expected, not the registered "Found".
  struct Case {
    int code;
    const char* phrase;
  } cases[] = {{100, "Continue"},
               {200, "OK"},
               {203, "Non-authoritative Information"},
               {302, "Moved Temporarily"},
               {404, "Not Found"},
               {405, "Method not allowed"},
               {413, "Request Entity To Long"},
               {414, "Request-URI Too Long. 256 Chars max"},
               {500, "Internal Server Error"},
               {504, "Gateway timeout"},
               {505, "HTTP Version Not Supported"},
               {101, "Switching Protocols"},
               {103, "Early Hints"},
               {207, "Multi-Status"},
               {226, "IM Used"},
               {307, "Temporary Redirect"},
               {308, "Permanent Redirect"},
               {402, "Payment Required"},
               {416, "Range Not Satisfiable"},
               {421, "Misdirected Request"},
               {422, "Unprocessable Content"},
               {425, "Too Early"},
               {426, "Upgrade Required"},
               {428, "Precondition Required"},
               {429, "Too Many Requests"},
               {431, "Request Header Fields Too Large"},
               {451, "Unavailable For Legal Reasons"},
               {506, "Variant Also Negotiates"},
               {507, "Insufficient Storage"},
               {508, "Loop Detected"},
               {510, "Not Extended"},
               {511, "Network Authentication Required"},
               // Unassigned, or registered without a phrase ("(Unused)").
               {299, "Unknown Response Code"},
               {306, "Unknown Response Code"},
               {418, "Unknown Response Code"},
               {0, "Unknown Response Code"},
               {999, "Unknown Response Code"}};
  // The code is added to the message because a phrase alone would not tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(ReasonPhrase(c.code), c.phrase) << c.code;
}

}  // namespace
}  // namespace larkspire::http
