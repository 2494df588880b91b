/*
 * Checks the order that SortEntries gives to folder listings, once with a collator alone and once
 * through a cache of kept sort keys, and the locale id that the collator derives from environment
 * variables. ListOf turns names into entries numbered by position, SortEntries orders them in
 * place, and NamesOf reads the names back for comparison. A sort made with the collator directly
 * is the reference that the cached sorts must match, from one thread and from several at once.
 */
#include "handler/sort_entries.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace larkspire::handler {
namespace {

// The third field is the entry's `size`. Here it holds the position in the input rather than a
// length, so a test can tell entries with equal names apart: {"zz", "aa"} gets sizes 0 and 1.
std::vector<ListingEntry> ListOf(const std::vector<std::string>& names) {
  std::vector<ListingEntry> list;
  std::uint64_t position = 0;
  for (const auto& name : names) list.push_back({name, {}, position++});
  return list;
}

std::vector<std::string> NamesOf(const std::vector<ListingEntry>& list) {
  std::vector<std::string> names;
  for (const auto& item : list) names.push_back(item.name);
  return names;
}

std::vector<std::string> Sorted(const std::vector<std::string>& names, const char* locale) {
  std::vector<ListingEntry> list = ListOf(names);
  SortEntries(list, platform::Collator(locale));
  return NamesOf(list);
}

TEST(SortEntries, LettersFirstThenCase) {
  const std::vector<std::string> names = {"banana", "Apple", "cherry", "apple", "Banana", "_x",
                                          "10", "9", "a b", "ab"};
  // Not byte order (which would put every capital first and "10" before "9").
  const std::vector<std::string> expected = {"_x",     "10",     "9",      "a b",    "ab",
                                             "apple",  "Apple",  "banana", "Banana", "cherry"};
  // Case decides only between names with the same letters, so "apple" and "Apple" both come before
  // "banana".
  EXPECT_EQ(Sorted(names, ""), expected);
  EXPECT_EQ(Sorted(names, "en_US"), expected);
}

TEST(SortEntries, FollowsTheNamedLocale) {
  // C3 A4 is "ä" in UTF-8. German treats it as a variant of "a", so the word follows "apfel"
  // directly.
  const std::vector<std::string> names = {"zebra", "\xC3\xA4pfel", "apfel", "Zebra"};
  EXPECT_EQ(Sorted(names, "de_DE"),
            (std::vector<std::string>{"apfel", "\xC3\xA4pfel", "zebra", "Zebra"}));
  // Swedish puts "ä" after "z".
  EXPECT_EQ(Sorted(names, "sv_SE"),
            (std::vector<std::string>{"apfel", "zebra", "Zebra", "\xC3\xA4pfel"}));
  // Danish puts capitals first.
  EXPECT_EQ(Sorted({"apple", "Apple"}, "da_DK"), (std::vector<std::string>{"Apple", "apple"}));
}

TEST(SortEntries, KeepsTheReadOrderOfEqualNames) {
  // Composed and decomposed "é", and a name with an ignorable control byte,
  // are equal at tertiary strength.
  const std::string composed = "caf\xC3\xA9";
  // A plain "e" followed by the combining acute accent U+0301, so the bytes differ from the
  // composed form though the text reads the same.
  const std::string decomposed = "cafe\xCC\x81";
  // Both orders of the two forms are tried. With one order alone, a sort that broke ties by bytes
  // could pass by luck.
  for (const auto& names : {std::vector<std::string>{"zz", composed, "aa", decomposed},
                            std::vector<std::string>{"zz", decomposed, "aa", composed}}) {
    std::vector<ListingEntry> list = ListOf(names);
    SortEntries(list, platform::Collator(""));
    EXPECT_EQ(NamesOf(list), (std::vector<std::string>{"aa", names[1], names[3], "zz"}));
  }
  // The literals are split because a hex escape takes every hex digit after it: "\x01b" would be
  // one escape and lose the letter "b".
  std::vector<ListingEntry> list = ListOf({"a\x01" "b", "ab", "a\x02" "b"});
  SortEntries(list, platform::Collator(""));
  EXPECT_EQ(list[0].size, 0u);
  EXPECT_EQ(list[1].size, 1u);
  EXPECT_EQ(list[2].size, 2u);
}

TEST(SortEntries, BytesThatAreNotUtf8StillOrder) {
  // Latin-1 "é" (0xE9) sorts among the e's, not after every letter.
  EXPECT_EQ(Sorted({"f", "\xE9t\xE9", "d"}, ""),
            (std::vector<std::string>{"d", "\xE9t\xE9", "f"}));
}

TEST(SortEntries, ManyEntries) {
  // 100,000 names: the order must hold everywhere (checked pairwise).
  std::vector<std::string> names;
  names.reserve(100000);
  for (int i = 0; i < 100000; ++i) {
    // Unsigned multiplication wraps, so the overflow is well defined. For i = 1 the product is
    // 2654435761, which is odd and gives "File35761". Reducing to five digits may make names
    // repeat, which the size check below allows for.
    unsigned scrambled = static_cast<unsigned>(i) * 2654435761u;
    names.push_back((scrambled % 2 ? "File" : "file") + std::to_string(scrambled % 100000));
  }
  std::vector<ListingEntry> list = ListOf(names);
  platform::Collator collator("");
  SortEntries(list, collator);
  ASSERT_EQ(list.size(), names.size());
  for (std::size_t i = 1; i < list.size(); ++i) {
    std::string previous = collator.SortKey(list[i - 1].name);
    std::string current = collator.SortKey(list[i].name);
    // The keys are compared byte by byte, without the sort's own comparison. ASSERT stops at the
    // first bad pair, where EXPECT could report nearly 100,000 of them.
    ASSERT_LE(previous, current) << list[i - 1].name << " / " << list[i].name;
    if (previous == current) {
      // Equal keys must keep their read order, so the recorded positions have to rise.
      ASSERT_LT(list[i - 1].size, list[i].size);
    }
  }
}

// Kept keys must give exactly the order fresh ones give, the read order of
// equal names included, however full the cache is and however often the
// same folder is sorted.
TEST(SortEntriesWithKeptKeys, GivesTheOrderOfFreshKeys) {
  const std::string composed = "caf\xC3\xA9";
  const std::string decomposed = "cafe\xCC\x81";
  const std::vector<std::string> names = {"banana", "Apple", composed,  "cherry", "apple",
                                          "Banana", "10",    decomposed, "9",     "\xE9t\xE9"};
  platform::Collator collator("");
  std::vector<ListingEntry> fresh = ListOf(names);
  SortEntries(fresh, collator);
  for (std::size_t capacity : {std::size_t{0}, std::size_t{3}, kSortKeyCapacity}) {
    SCOPED_TRACE(capacity);
    SortKeyCache cache(collator, capacity);
    // The same cache serves all three rounds, so later rounds meet whatever the earlier ones left
    // in it.
    for (int round = 0; round < 3; ++round) {
      std::vector<ListingEntry> list = ListOf(names);
      SortEntries(list, cache);
      EXPECT_EQ(NamesOf(list), NamesOf(fresh)) << "round " << round;
      for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].size, fresh[i].size);
    }
  }
}

TEST(SortEntriesWithKeptKeys, ManyThreadsSortingOtherFoldersAtOnce) {
  platform::Collator collator("");
  SortKeyCache cache(collator, 64);  // small: threads keep clearing it for each other
  std::vector<std::vector<std::string>> folders(6);
  for (std::size_t f = 0; f < folders.size(); ++f) {
    for (int i = 0; i < 40; ++i) {
      // 37 and 97 have no common factor, so the 40 numbers within a folder all differ and its
      // order has no ties. Folder 0 starts with "name0", "Name37", "name74", "Name14".
      folders[f].push_back((i % 2 ? "Name" : "name") + std::to_string((i * 37 + f * 11) % 97));
    }
  }
  // Worked out before any thread starts and only read afterwards, so the threads can share it
  // without a lock.
  std::vector<std::vector<std::string>> expected;
  for (const auto& names : folders) {
    std::vector<ListingEntry> list = ListOf(names);
    SortEntries(list, collator);
    expected.push_back(NamesOf(list));
  }
  // Each thread counts in its own element. Separate ints may be written at the same time, which
  // the packed bits of a vector<bool> would not allow.
  std::vector<int> wrong(folders.size(), 0);
  std::vector<std::thread> threads;
  for (std::size_t f = 0; f < folders.size(); ++f) {
    // `f` is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, f] {
      for (int round = 0; round < 50; ++round) {
        std::vector<ListingEntry> list = ListOf(folders[f]);
        SortEntries(list, cache);
        if (NamesOf(list) != expected[f]) ++wrong[f];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t f = 0; f < folders.size(); ++f) EXPECT_EQ(wrong[f], 0) << "folder " << f;
}

// A null pointer means that the variable is not set at all, while "" means set but empty.
struct LocaleIdCase {
  const char* lc_all;
  const char* lc_collate;
  const char* lang;
  const char* expected;
};

// LC_ALL goes before LC_COLLATE, and that before LANG; an empty value is passed over. The first
// value found decides, even if it is "POSIX". The id ends before "." or "@", so
// "fr_FR.ISO-8859-15@euro" gives "fr_FR".
TEST(CollatorUserLocale, FromTheEnvironment) {
  const LocaleIdCase cases[] = {
      {nullptr, nullptr, nullptr, ""},
      {nullptr, nullptr, "C", ""},
      {nullptr, nullptr, "C.UTF-8", ""},
      {"POSIX", "de_DE.UTF-8", "sv_SE.UTF-8", ""},
      {nullptr, nullptr, "de_DE.UTF-8", "de_DE"},
      {nullptr, "sv_SE.UTF-8", "de_DE.UTF-8", "sv_SE"},
      {"", "sv_SE.UTF-8", "de_DE", "sv_SE"},
      {"fr_FR.ISO-8859-15@euro", "sv_SE", "de_DE", "fr_FR"},
      {nullptr, nullptr, "de_DE@euro", "de_DE"},
  };
  // setenv needs a real string, so null goes to unsetenv. The final 1 overwrites the value left by
  // the case before.
  auto set = [](const char* variable, const char* value) {
    if (value == nullptr) {
      ::unsetenv(variable);
    } else {
      ::setenv(variable, value, 1);
    }
  };
  for (const auto& c : cases) {
    set("LC_ALL", c.lc_all);
    set("LC_COLLATE", c.lc_collate);
    set("LANG", c.lang);
    EXPECT_EQ(platform::Collator::UserLocaleId(), c.expected)
        << (c.lc_all ? c.lc_all : "-") << " " << (c.lc_collate ? c.lc_collate : "-") << " "
        << (c.lang ? c.lang : "-");
  }
}

}  // namespace
}  // namespace larkspire::handler
