// The pure parts of a first start: the folder and port offered, the file's
// text as the profile reader reads it back, and a write that never replaces
// a file.

#include "shell/first_start.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/listening_sockets.h"
#include "http/server.h"
#include "platform/ini_file.h"
#include "shell/profiles.h"
#include "support/test_support.h"

namespace larkspire::shell {
namespace {

// Lists the names directly inside a folder, names with a leading dot included. They are sorted
// because directory_iterator promises no order. Comparing the whole list shows at once that the
// expected file is there and that no temporary file stayed beside it.
std::vector<std::string> Entries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FirstStart, OffersTheFirstOfPublicHtmlSitesAndWwwThatIsAFolder) {
  const struct {
    std::vector<std::string> folders;
    std::vector<std::string> files;
    std::string offered;  // under the home folder; empty: the home folder
  } cases[] = {
      {{}, {}, ""},
      {{"www"}, {}, "www"},
      {{"Sites", "www"}, {}, "Sites"},
      {{"public_html", "Sites", "www"}, {}, "public_html"},
      {{"www", "other"}, {"public_html"}, "www"},  // a file of that name is no folder
      {{"public_html/x"}, {}, "public_html"},
  };
  for (const auto& c : cases) {
    // A new home for each row, so that folders made for one row cannot answer for the next.
    testing::TempDir home;
    for (const auto& folder : c.folders) home.Mkdir(folder);
    for (const auto& file : c.files) home.Write(file, "x");
    // The home folder itself is expected without a trailing slash.
    const std::string expected = c.offered.empty() ? home.Str() : home.Str() + "/" + c.offered;
    EXPECT_EQ(DefaultServedFolder(home.Str()), expected) << c.offered;
  }
  // A home that does not exist is given back unchanged instead of raising an error.
  EXPECT_EQ(DefaultServedFolder("/nonexistent/home"), "/nonexistent/home");
}

// The probe is handed in as a function, so no socket is opened here. The ports tried run from the
// first one through first + kFirstStartPortTries - 1, cut off at 65535. When none is free the
// first port comes back although it is taken, so a result is no proof of a free port.
TEST(FirstStart, NextFreePortSkipsTakenPortsWithinItsRange) {
  const struct {
    const char* what;
    std::uint16_t first;
    std::set<int> free;
    std::uint16_t expected;
  } cases[] = {
      {"the first free", 8080, {8080, 8081}, 8080},
      {"the next free", 8080, {8083, 8090}, 8083},
      {"none free: the first", 8080, {}, 8080},
      {"the last port tried",
       8080,
       {8080 + kFirstStartPortTries - 1},
       8080 + kFirstStartPortTries - 1},
      {"beyond the ports tried", 8080, {8080 + kFirstStartPortTries}, 8080},
      {"the top port", 65534, {65535}, 65535},
      {"nothing above the top port", 65534, {}, 65534},
  };
  for (const auto& c : cases) {
    // Records the ports probed, so that the search itself can be checked and not just its result.
    std::vector<int> asked;
    const auto port = NextFreePort(c.first, [&](std::uint16_t p) {
      asked.push_back(p);
      return c.free.count(p) > 0;
    });
    EXPECT_EQ(port, c.expected) << c.what;
    // Stops the test here on an empty list, because front() and the dereferenced max_element below
    // need at least one element.
    ASSERT_FALSE(asked.empty()) << c.what;
    EXPECT_EQ(asked.front(), c.first) << c.what;
    EXPECT_LE(*std::max_element(asked.begin(), asked.end()), 65535) << c.what;
    EXPECT_LE(asked.size(), static_cast<std::size_t>(kFirstStartPortTries)) << c.what;
  }
}

TEST(FirstStart, ALoopbackPortIsTakenWhileAnyListenerHoldsIt) {
  std::uint16_t port = 0;
  {
    // A listener on 127.0.0.1 alone (listen=localhost).
    http::ListeningSockets held({http::Binding{"127.0.0.1", 0}}, 1, http::kIdleTimeout);
    // Binding to port 0 lets the system choose. The number is kept outside the block so that the
    // same port can be probed again once the listener is destroyed.
    port = held.Ports().front();
    EXPECT_FALSE(LoopbackPortIsFree(port));
  }
  EXPECT_TRUE(LoopbackPortIsFree(port));
  {
    // One on every IPv4 address takes the loopback one too.
    testing::PortHolder held(port);
    EXPECT_FALSE(LoopbackPortIsFree(port));
  }
  EXPECT_TRUE(LoopbackPortIsFree(port));
  // The probe itself leaves the port free.
  EXPECT_TRUE(testing::PortIsFree(port));
}

// Round trip: the text made for a folder is written, loaded and read as a profile. The names
// strain the file's syntax with separators, comment signs, brackets, quotes, a trailing blank and
// a tab, and each must come back unchanged.
TEST(FirstStart, TheFileReadsBackAsOneProfileOnThisMachineOnly) {
  const char* folders[] = {
      "site",        "My Site",    "a=b;c#d", "[x]",  "trailing blank ",
      "tab\tinside", "\"quoted\"", "Ação",    "'one", ";comment-like",
  };
  for (const char* name : folders) {
    testing::TempDir dir;
    const std::string folder = dir.Mkdir(name).string();
    const std::string file = dir.Str() + "/larkspire.ini";
    dir.Write("larkspire.ini", FirstStartConfiguration(folder, 8123));

    const auto sections = platform::IniFile::Load(file).ReadSections();
    // Exactly one section may result; a folder called "[x]" must not open a second one.
    ASSERT_EQ(sections, std::vector<std::string>{std::string(kDefaultProfile)}) << name;
    // The served folder is absolute, so neither "/program" nor "/start" may show up in the result.
    const auto settings = ReadProfile(file, kDefaultProfile, "/program", "/start");
    EXPECT_EQ(settings.document_root, folder) << name;
    EXPECT_EQ(settings.port, 8123) << name;
    EXPECT_EQ(settings.listen, http::kLoopbackAddresses) << name;
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(settings.warnings.empty()) << name << ": " << settings.warnings.front();
  }
}

// A line break would end the root value and turn the rest of the folder's name into a line of its
// own, here the key porta=1. Such a folder is refused, as is one too long for the reader's value
// buffer.
TEST(FirstStart, RefusesAFolderTheFileCannotName) {
  EXPECT_THROW(FirstStartConfiguration("/srv/a\nporta=1", 8080), std::invalid_argument);
  EXPECT_THROW(FirstStartConfiguration("/srv/a\rb", 8080), std::invalid_argument);
  // The longest value accepted is one character below kValueBufferSize. Replacing its first
  // character with "/" keeps that length; putting "/" in front makes it one too long.
  const std::string longest(platform::IniFile::kValueBufferSize - 1, 'a');
  EXPECT_NO_THROW(FirstStartConfiguration("/" + longest.substr(1), 8080));
  EXPECT_THROW(FirstStartConfiguration("/" + longest, 8080), std::invalid_argument);
  // The example printed without a display still names a folder.
  const auto hint = FirstStartHint("/cfg/larkspire/larkspire.ini", "/srv/a\nb");
  EXPECT_NE(hint.find("create /cfg/larkspire/larkspire.ini"), std::string::npos) << hint;
  EXPECT_NE(hint.find("\nroot=/path/to/folder\n"), std::string::npos) << hint;
}

TEST(FirstStart, WritesANewFileInFoldersItMakes) {
  testing::TempDir dir;
  const std::string path = dir.Str() + "/config/larkspire/larkspire.ini";
  // Neither config nor config/larkspire exists yet, so two levels have to be made before the file.
  WriteNewFile(path, "[default]\nporta=8080\n");
  EXPECT_EQ(testing::ReadFile(path), "[default]\nporta=8080\n");
  // No temporary file stays beside it.
  EXPECT_EQ(Entries(dir.Path() / "config/larkspire"), std::vector<std::string>{"larkspire.ini"});
}

TEST(FirstStart, NeverWritesOverWhatIsThere) {
  {
    testing::TempDir dir;
    const auto path = dir.Write("larkspire.ini", "[mine]\n");
    EXPECT_THROW(WriteNewFile(path.string(), "[default]\n"), FileExistsError);
    EXPECT_EQ(testing::ReadFile(path), "[mine]\n");
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"larkspire.ini"});
  }
  {
    // A link to a file not there yet is not followed to make it.
    testing::TempDir dir;
    const auto link = dir.Path() / "larkspire.ini";
    // The target does not exist, so a check that follows links would find nothing there. The
    // link's own name must count as taken.
    std::filesystem::create_symlink(dir.Path() / "elsewhere.ini", link);
    EXPECT_THROW(WriteNewFile(link.string(), "[default]\n"), FileExistsError);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"larkspire.ini"});
  }
  {
    // Another writer at the same moment: one file, whole, from one of them.
    testing::TempDir dir;
    const std::string path = dir.Str() + "/larkspire.ini";
    // Equal lengths and different letters: a mixed or shortened file would match neither text.
    const std::string texts[] = {std::string(100000, 'a'), std::string(100000, 'b')};
    int written = 0, refused = 0;
    std::vector<std::thread> writers;
    // One slot for each thread, so the writers share no element. The slots are read only after
    // both joins.
    std::vector<int> outcome(2, 0);
    for (int i = 0; i < 2; ++i) {
      // The index is captured by value because the loop goes on changing it; the rest may be
      // captured by reference because the threads are joined in this scope.
      writers.emplace_back([&, i] {
        try {
          WriteNewFile(path, texts[i]);
          outcome[i] = 1;
        } catch (const FileExistsError&) {
          outcome[i] = 2;
        }
      });
    }
    for (auto& writer : writers) writer.join();
    // 1 counts as written and 2 as refused, while 0 adds nothing to either.
    for (int o : outcome) (o == 1 ? written : refused) += (o != 0);
    EXPECT_EQ(written, 1);
    EXPECT_EQ(refused, 1);
    const auto content = testing::ReadFile(path);
    // On failure this prints the size rather than 100000 characters.
    EXPECT_TRUE(content == texts[0] || content == texts[1]) << content.size();
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"larkspire.ini"});
  }
}

TEST(FirstStart, AFailedWriteSaysWhyAndLeavesNothing) {
  testing::TempDir dir;
  // Where a folder should be there is a file.
  dir.Write("config", "x");
  try {
    WriteNewFile(dir.Str() + "/config/larkspire/larkspire.ini", "[default]\n");
    ADD_FAILURE() << "no error";
  } catch (const FileExistsError& error) {
    // FileExistsError is kept for a target that is there already. A file standing where a parent
    // folder belongs is an ordinary write failure.
    ADD_FAILURE() << "taken for a file that exists: " << error.what();
  } catch (const platform::FileError& error) {
    // rfind with position 0 tests only the start of the message, so the cause after the colon may
    // vary.
    EXPECT_EQ(std::string(error.what())
                  .rfind("Could not write " + dir.Str() + "/config/larkspire/larkspire.ini: ", 0),
              0u)
        << error.what();
  }
  // A temporary name an earlier process left is passed over, and kept.
  const std::string stale = ".larkspire.ini." + std::to_string(::getpid()) + ".0.new";
  dir.Write("site/" + stale, "old");
  WriteNewFile(dir.Str() + "/site/larkspire.ini", "[default]\n");
  EXPECT_EQ(testing::ReadFile(dir.Path() / "site/larkspire.ini"), "[default]\n");
  // "." sorts before "l", so the stale file comes first.
  EXPECT_EQ(Entries(dir.Path() / "site"), (std::vector<std::string>{stale, "larkspire.ini"}));
}

}  // namespace
}  // namespace larkspire::shell
