// The listing of a folder of 10,000 files: reading it, ordering it and
// writing the page, apart and together.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>

#include "bench_folder.h"
#include "handler/listing.h"
#include "handler/read_folder.h"
#include "handler/sort_key_cache.h"
#include "handler/sort_entries.h"
#include "handler/listing_entry.h"
#include "platform/collator.h"
#include "platform/locale_info.h"

namespace {

using namespace larkspire;

constexpr int kEntries = 10000;

// The folder is made once for every benchmark of this file.
const bench::BenchFolder& ListingRoot() {
  static const std::unique_ptr<bench::BenchFolder> kRoot = [] {
    auto folder = std::make_unique<bench::BenchFolder>();
    folder->MakeFolder("list");
    for (int i = 0; i < kEntries; ++i) folder->Touch("list/" + bench::ListingName(i));
    return folder;
  }();
  return *kRoot;
}

std::string ListFolder() { return ListingRoot().Path() + "/list/"; }

void BM_scandir_10000(benchmark::State& state) {
  const std::string folder = ListFolder();
  std::vector<handler::ListingEntry> list;
  for (auto _ : state) {
    handler::ReadFolder(folder, list);
    benchmark::DoNotOptimize(list.data());
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_scandir_10000)->Unit(benchmark::kMillisecond);

// Sorting a read folder; with `kept_keys`, sorted again with the keys of
// its names kept from the time before, as the program keeps them.
void BM_sortlista_10000(benchmark::State& state, bool kept_keys) {
  std::vector<handler::ListingEntry> sorted;
  handler::ReadFolder(ListFolder(), sorted);
  std::vector<handler::ListingEntry> shuffled = sorted;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(42));
  const std::size_t kept = kept_keys ? handler::kSortKeyCapacity : 0;
  handler::SortKeyCache cache(platform::Collator::User(), kept);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<handler::ListingEntry> list = shuffled;
    state.ResumeTiming();
    handler::SortEntries(list, cache);
    benchmark::DoNotOptimize(list.data());
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK_CAPTURE(BM_sortlista_10000, fresh_keys, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_sortlista_10000, kept_keys, true)->Unit(benchmark::kMillisecond);

void BM_listing_page_10000(benchmark::State& state) {
  std::vector<handler::ListingEntry> list;
  handler::ReadFolder(ListFolder(), list);
  const platform::LocaleInfo& locale = platform::LocaleInfo::User();
  for (auto _ : state) {
    std::string page = handler::ListingPage(list, "/list/", true, locale);
    benchmark::DoNotOptimize(page.data());
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_listing_page_10000)->Unit(benchmark::kMillisecond);

// What a request for the folder costs the handler: read, sort and page;
// with `kept_keys`, the keys kept between requests as the program keeps them.
void BM_directory_listing_10000(benchmark::State& state, bool kept_keys) {
  const std::string folder = ListFolder();
  const std::string document_root = ListingRoot().Path();
  const std::size_t kept = kept_keys ? handler::kSortKeyCapacity : 0;
  handler::SortKeyCache cache(platform::Collator::User(), kept);
  for (auto _ : state) {
    std::string page = handler::DirectoryListing(folder, "/list/", document_root, &cache);
    benchmark::DoNotOptimize(page.data());
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK_CAPTURE(BM_directory_listing_10000, fresh_keys, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_directory_listing_10000, kept_keys, true)->Unit(benchmark::kMillisecond);

}  // namespace
