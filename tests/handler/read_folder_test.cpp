/*
 * Runs ReadFolder on real temporary folders and checks the list it leaves behind: which entries
 * appear, how folders are marked, their sizes and times, and the order. The list passed in often
 * holds a stale entry, to show that old contents are dropped even when reading fails.
 */
#include "handler/read_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace larkspire::handler {
namespace {

namespace fs = std::filesystem;
using larkspire::testing::SetModified;
using larkspire::testing::TempDir;

// Sorts by bytes, so the comparison doesn't depend on the collation order, which has its own test.
std::vector<std::string> NamesOf(const std::vector<ListingEntry>& list) {
  std::vector<std::string> names;
  for (const auto& item : list) names.push_back(item.name);
  std::sort(names.begin(), names.end());
  return names;
}

// The pointer leads into the list and is valid only until the list changes. Folders are found only
// with their "/".
const ListingEntry* Find(const std::vector<ListingEntry>& list, const std::string& name) {
  for (const auto& item : list) {
    if (item.name == name) return &item;
  }
  return nullptr;
}

// Links are followed: one to a folder gets the "/", one to a file has the target's size of 5, and
// one that leads nowhere is left out. The pipe is listed as a plain name.
TEST(ReadFolder, EveryEntryWithFolderMarksSizesAndTimes) {
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  TempDir root;
  auto file = root.Write("plain.txt", "12345");
  root.Write(".hidden", "");
  root.Mkdir("sub");
  root.Mkdir(".git");
  ASSERT_EQ(::mkfifo((root.Path() / "pipe").c_str(), 0600), 0);
  fs::create_symlink(root.Path() / "sub", root.Path() / "link-to-sub");
  fs::create_symlink(file, root.Path() / "link-to-file");
  fs::create_symlink(root.Path() / "nowhere", root.Path() / "dangling");
  SetModified(file, 1000000000 + 37);  // 2001-09-09 01:47:17 UTC

  std::vector<ListingEntry> list = {{"stale", {}, 1}};
  ReadFolder(root.Str() + "/", list);

  EXPECT_EQ(NamesOf(list),
            (std::vector<std::string>{".git/", ".hidden", "link-to-file", "link-to-sub/", "pipe",
                                      "plain.txt", "sub/"}));
  const ListingEntry* plain = Find(list, "plain.txt");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->size, 5u);
  EXPECT_EQ(plain->modified.year, 2001);
  EXPECT_EQ(plain->modified.month, 9);
  EXPECT_EQ(plain->modified.day, 9);
  EXPECT_EQ(plain->modified.hour, 1);
  EXPECT_EQ(plain->modified.minute, 47);
  EXPECT_EQ(plain->modified.second, 16);
  EXPECT_EQ(Find(list, "link-to-file")->size, 5u);
}

TEST(ReadFolder, FolderThatCannotBeOpenedGivesAnEmptyList) {
  TempDir root;
  std::vector<ListingEntry> list = {{"stale", {}, 1}};
  ReadFolder(root.Str() + "/missing/", list);
  EXPECT_TRUE(list.empty());

  if (::geteuid() != 0) {  // root reads any folder
    auto locked = root.Mkdir("locked");
    root.Write("locked/inside", "x");
    fs::permissions(locked, fs::perms::none);
    list = {{"stale", {}, 1}};
    ReadFolder(locked.string() + "/", list);
    // A non-fatal check, so the permissions are restored below even if it fails; without them, a
    // user other than root couldn't empty the folder.
    EXPECT_TRUE(list.empty());
    fs::permissions(locked, fs::perms::owner_all);
  }
}

TEST(ReadFolder, ComesBackSorted) {
  TempDir root;
  for (const char* name : {"b", "C", "a", "B", "c", "A"}) root.Write(name, "");
  std::vector<ListingEntry> list;
  ReadFolder(root.Str() + "/", list);
  std::vector<std::string> names;
  // Collected by hand because NamesOf would sort the names and hide the order under test.
  for (const auto& item : list) names.push_back(item.name);
  // Under the root collation small letters come before capitals of the same letter.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "A", "b", "B", "c", "C"}));
}

}  // namespace
}  // namespace larkspire::handler
