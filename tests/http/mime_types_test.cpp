/*
 * Checks how a file name is turned into a media type and how a charset is added to text types. A
 * MimeTypes table starts from a built-in list, and the files given to it are then applied in
 * order, replacing or adding extensions. TypeOf looks up what follows the last dot of the name and
 * falls back to application/octet-stream. WithTextCharset works on the type's text alone and needs
 * no table.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "http/mime_types.h"
#include "support/test_support.h"

namespace larkspire::http {
namespace {

using larkspire::testing::TempDir;

TEST(MimeTypes, BuiltInList) {
  // An empty list of files leaves only the built-in rows, so the result does not depend on the
  // machine's own files.
  MimeTypes table(std::vector<std::string>{});
  struct Case {
    const char* file;
    const char* type;
  } cases[] = {
      {"x.gif", "image/gif"},
      {"/srv/www/photo.JPG", "image/jpeg"},         // extension lower-cased
      {"a.xbm", "image/xbm"},                       // listed twice: the first counts
      {"a.xml", "text/xml"},
      {"page.html", "text/html"},
      {"page.shtml", "server-parsed-html"},
      {"sound.mjf", "audio/x-vnd.AudioExplosion.MjuiceMediaFile"},
      {"b.png", "image/x-png"},
      {"c.sgml", "text/sgml"},                      // the last line
      {"d.aiff", "audio/x-aiff"},                   // the first line
      {"archive.tar.gz", "application/x-gzip"},     // from the last "."
      {"index.php", "application/octet-stream"},    // no row for .php
      {"README", "application/octet-stream"},
      {"/dir.d/README", "application/octet-stream"},  // dot in a folder name only
      {"trailing.", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(table.TypeOf(c.file), c.type) << c.file;
}

TEST(MimeTypes, SystemFilesReplaceOrAddInOrder) {
  TempDir dir;
  // Covers the format: tabs or spaces between fields, several extensions for one type, "#"
  // starting a comment anywhere in a line, and a type with no extension, which adds nothing.
  auto system = dir.Write("mime.types",
                          "# a comment line\n"
                          "image/png\t\tpng\n"
                          "text/x-new newext  OTHEREXT # trailing comment\n"
                          "image/x-other xbm\n"
                          "application/x-lonely\n"
                          "\n"
                          "application/x-httpd-php php\n");
  auto user = dir.Write("user.mime.types", "image/x-user-png png\n");
  // The absent file in the middle is passed over, and the one after it is still read.
  MimeTypes table({system.string(), (dir.Path() / "absent").string(), user.string()});

  // The type of .png goes from the built-in image/x-png to image/png and then to the user's.
  EXPECT_EQ(table.TypeOf("a.png"), "image/x-user-png");  // the later file wins
  EXPECT_EQ(table.TypeOf("a.newext"), "text/x-new");
  EXPECT_EQ(table.TypeOf("a.otherext"), "text/x-new");
  EXPECT_EQ(table.TypeOf("a.xbm"), "image/x-other");  // replaces the first .xbm line
  EXPECT_EQ(table.TypeOf("a.php"), "application/x-httpd-php");
  EXPECT_EQ(table.TypeOf("a.gif"), "image/gif");  // untouched lines stay
  // Had the text after "#" been read as extensions, .comment would be text/x-new.
  EXPECT_EQ(table.TypeOf("a.comment"), "application/octet-stream");
}

TEST(MimeTypes, DefaultReadsTheUsersFileFromHome) {
  TempDir home;
  home.Write(".mime.types", "application/x-larkspire-test lkspt\n");
  const char* old_home = std::getenv("HOME");
  // Copied before setenv, which may invalidate the pointer from getenv. After that the pointer
  // only tells whether HOME was set at all.
  std::string saved = old_home ? old_home : "";
  ::setenv("HOME", home.Str().c_str(), 1);
  // Has to be built while HOME names the temporary folder. HOME is put back at once, since the
  // environment is shared with the other tests of the process.
  MimeTypes table;
  if (old_home) ::setenv("HOME", saved.c_str(), 1); else ::unsetenv("HOME");
  EXPECT_EQ(table.TypeOf("x.lkspt"), "application/x-larkspire-test");
  EXPECT_EQ(table.TypeOf("x.gif"), "image/gif");
}

// The type and the word "charset" are matched without regard to case, but the text passed in keeps
// its spelling: "TEXT/Plain" only gains the suffix.
TEST(MimeTypes, TextTypesAreSentAsUtf8ExceptHtml) {
  struct Case {
    const char* type;
    const char* sent;
  } cases[] = {
      {"text/plain", "text/plain; charset=UTF-8"},
      {"text/css", "text/css; charset=UTF-8"},
      {"text/javascript", "text/javascript; charset=UTF-8"},
      {"text/csv", "text/csv; charset=UTF-8"},
      {"text/markdown", "text/markdown; charset=UTF-8"},
      {"TEXT/Plain", "TEXT/Plain; charset=UTF-8"},
      // HTML declares its own encoding; a given charset stays.
      {"text/html", "text/html"},
      {"Text/HTML", "Text/HTML"},
      {"text/plain;charset=iso-8859-1", "text/plain;charset=iso-8859-1"},
      {"text/csv; Charset=\"utf-8\"", "text/csv; Charset=\"utf-8\""},
      // Anything that is not text/*.
      {"image/gif", "image/gif"},
      {"application/javascript", "application/javascript"},
      {"server-parsed-html", "server-parsed-html"},
      {"application/octet-stream", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithTextCharset(c.type), c.sent) << c.type;
}

}  // namespace
}  // namespace larkspire::http
