// The published document root: readers on many threads while another
// replaces it, as at a profile switch. Every read is one whole value; the
// TSan leg checks the publication itself for races.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/published_string.h"

namespace larkspire::reliability {
namespace {

TEST(PublishedString, ReadersSeeOneWholeValueWhileItIsReplaced) {
  constexpr int kStores = 20000;
  constexpr int kReaders = 4;
  const std::string a(300, 'a');
  const std::string b(500, 'b');
  platform::PublishedString published(a);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        auto value = published.Load();
        if (*value != a && *value != b) ++torn;
      }
    });
  }
  for (int i = 0; i < kStores; ++i) published.Store(i % 2 ? a : b);
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(*published.Load(), a);  // the last store (i odd) wins
}

}  // namespace
}  // namespace larkspire::reliability
