/*
 * Feeds small INI texts to IniFile and compares what it lists and looks up. Most tests build the
 * object straight from a string; the last goes through Load and a temporary folder. ReadSections
 * and ReadKeys give names in file order, ReadString gives one value or the caller's default, and
 * the length tests pin where names and values are cut.
 */
#include "platform/ini_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace larkspire::platform {
namespace {

using Names = std::vector<std::string>;

struct SectionsCase {
  const char* what;
  std::string text;
  Names sections;
};

// A header runs to the last bracket of its line and is then trimmed: "[R&D] ]" holds "R&D] ",
// which gives "R&D]". Names that differ only in case are both listed here, although ReadString
// ignores case and reads the first of them.
TEST(IniFile, ReadsSectionNamesInFileOrder) {
  const SectionsCase cases[] = {
      {"empty file", "", {}},
      {"keys before any section only", "porta=1\n", {}},
      {"file order", "[b]\n[a]\nx=1\n[c]\n", {"b", "a", "c"}},
      {"blanks around names", "  [ site ]  \n", {"site"}},
      {"byte-order mark", "\xEF\xBB\xBF[first]\n[second]\n", {"first", "second"}},
      {"CR LF", "[a]\r\nporta=1\r\n[b]\r\n", {"a", "b"}},
      {"comment lines", "; [not]\n[a]\n  ;[neither]\n", {"a"}},
      {"duplicates kept", "[a]\n[A]\n", {"a", "A"}},
      {"empty name skipped", "[]\n[a]\n", {"a"}},
      {"last bracket closes", "[R&D] ]\n", {"R&D]"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IniFile(c.text).ReadSections(), c.sections) << c.what;
  }
}

TEST(IniFile, SectionNamesStopWhereTheBlockEnds) {
  // The block holds 16,383 bytes of names and their zeros, then one zero.
  const std::string big(16000, 'a');
  const std::string tail(1000, 'b');
  // The second name has to be cut and the third dropped: once a cut name has filled the block, no
  // later section is listed.
  const std::string text = "[" + big + "]\n[" + tail + "]\n[after]\n";
  const auto names = IniFile(text).ReadSections();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], big);
  // 16,383 - 16,001 = 382 bytes left: 381 characters and a zero.
  EXPECT_EQ(names[1], std::string(381, 'b'));

  // Names, their zeros and the final zero fill the 16,384 bytes exactly.
  const std::string fills(16382, 'x');
  EXPECT_EQ(IniFile("[" + fills + "]\n[next]\n").ReadSections(), Names{fills});
  // One character more than fits: 16,383 are cut to 16,382, which leaves room for the two zeros.
  const std::string too_long(16383, 'z');
  EXPECT_EQ(IniFile("[" + too_long + "]\n").ReadSections(), Names{std::string(16382, 'z')});
  const std::string first(16380, 'p');
  // 16,380 + 1 = 16,381 bytes are used and 2 are left, just enough for "q" and its zero. Below,
  // "qq" is cut to "q" and "[r]" finds no room.
  EXPECT_EQ(IniFile("[" + first + "]\n[q]\n").ReadSections(), (Names{first, "q"}));
  EXPECT_EQ(IniFile("[" + first + "]\n[qq]\n[r]\n").ReadSections(), (Names{first, "q"}));
  // No room is left for even one character of a further name.
  const std::string almost(16381, 'a');
  // 16,382 of the 16,383 bytes are used. The one left could hold only a zero, so "b" is left out
  // instead of being listed as an empty name.
  EXPECT_EQ(IniFile("[" + almost + "]\n[b]\n").ReadSections(), Names{almost});
}

struct ValueCase {
  const char* what;
  std::string text;
  const char* section;
  const char* key;
  std::string expected;
};

// The first section of a name settles the lookup even when it lacks the key: "porta" under a later
// [S] is not found. Blanks are trimmed before one matching pair of quotes is removed, so blanks
// inside the quotes stay.
TEST(IniFile, ReadsValuesByThePrivateProfileRules) {
  const ValueCase cases[] = {
      {"plain", "[s]\nporta=8080\n", "s", "porta", "8080"},
      {"missing key", "[s]\nroot=/x\n", "s", "porta", "<none>"},
      {"missing section", "[s]\nporta=1\n", "t", "porta", "<none>"},
      {"section name case", "[Site]\nporta=1\n", "SITE", "porta", "1"},
      {"key name case", "[s]\nPorta=2\n", "s", "PORTA", "2"},
      {"blanks around key and value", "[s]\n  porta  =  3 4  \n", "s", "porta", "3 4"},
      {"tabs", "[s]\n\tporta\t=\t5\t\n", "s", "porta", "5"},
      {"double quotes", "[s]\nroot=\" /a b \"\n", "s", "root", " /a b "},
      {"single quotes", "[s]\nroot='/a'\n", "s", "root", "/a"},
      {"unmatched quotes stay", "[s]\nroot=\"/a'\n", "s", "root", "\"/a'"},
      {"one quote stays", "[s]\nroot=\"\n", "s", "root", "\""},
      {"only one pair goes", "[s]\nroot=\"\"x\"\"\n", "s", "root", "\"x\""},
      {"empty value", "[s]\nroot=\n", "s", "root", ""},
      {"value with =", "[s]\nroot=a=b\n", "s", "root", "a=b"},
      {"CR LF", "[s]\r\nporta=6\r\n", "s", "porta", "6"},
      {"byte-order mark", "\xEF\xBB\xBF[s]\nporta=7\n", "s", "porta", "7"},
      {"comment is no key", "[s]\n;porta=1\n", "s", ";porta", "<none>"},
      {"keys before sections ignored", "porta=1\n[s]\n", "", "porta", "<none>"},
      {"first section of a name wins", "[s]\nroot=/a\n[S]\nroot=/b\nporta=9\n", "s", "porta",
       "<none>"},
      {"first key of a name wins", "[s]\nporta=1\nPORTA=2\n", "s", "porta", "1"},
      {"line without = is no key", "[s]\nporta\n", "s", "porta", "<none>"},
      {"no final line end", "[s]\nporta=10", "s", "porta", "10"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IniFile(c.text).ReadString(c.section, c.key, "<none>"), c.expected) << c.what;
  }
}

// The keys a reader can name: those ReadString finds, once each.
TEST(IniFile, ListsTheKeysOfASectionAsReadStringFindsThem) {
  const IniFile ini(
      "porta=0\n[s]\nPorta=1\nroot=/a\n;fallback=/x.php\nporta=2\nlog\nphp.x=3\n"
      "[t]\nmaxbody=1\n[S]\nhosts=a\n");
  // "Porta" keeps its first spelling and hides the later "porta=2". The comment line, "log"
  // without "=", and the keys of the second section [S] are left out.
  EXPECT_EQ(ini.ReadKeys("s"), (Names{"Porta", "root", "php.x"}));
  EXPECT_EQ(ini.ReadKeys("T"), Names{"maxbody"});
  // A missing section and an empty one both give an empty list, so ReadKeys alone cannot tell them
  // apart.
  EXPECT_TRUE(ini.ReadKeys("missing").empty());
  EXPECT_TRUE(IniFile("[empty]\n").ReadKeys("empty").empty());
}

TEST(IniFile, CutsLongValues) {
  const std::string long_value(3000, 'v');
  // With its quotes the second value is 2,049 characters long. They are removed before the cut to
  // 2,047, so no "q" is lost.
  const IniFile ini("[s]\nroot=" + long_value + "\nquoted=\"" + std::string(2047, 'q') + "\"\n");
  EXPECT_EQ(ini.ReadString("s", "root", ""), std::string(2047, 'v'));
  EXPECT_EQ(ini.ReadString("s", "quoted", ""), std::string(2047, 'q'));
  const IniFile fits("[s]\nroot=" + std::string(2047, 'w') + "\n");
  EXPECT_EQ(fits.ReadString("s", "root", ""), std::string(2047, 'w'));
}

TEST(IniFile, LoadsFilesAndTreatsAMissingOneAsEmpty) {
  testing::TempDir dir;
  const auto path = dir.Write("larkspire.ini", "[a]\r\nporta=1\r\n[b]\r\n");
  const auto ini = IniFile::Load(path.string());
  EXPECT_EQ(ini.ReadSections(), (Names{"a", "b"}));
  EXPECT_EQ(ini.ReadString("a", "porta", ""), "1");

  // Load does not throw for a missing file: the result has no sections, and lookups return the
  // caller's default.
  const auto missing = IniFile::Load((dir.Path() / "none.ini").string());
  EXPECT_TRUE(missing.ReadSections().empty());
  EXPECT_EQ(missing.ReadString("default", "porta", "d"), "d");
  // A folder cannot be read as a file.
  EXPECT_TRUE(IniFile::Load(dir.Str()).ReadSections().empty());
}

}  // namespace
}  // namespace larkspire::platform
