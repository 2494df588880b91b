// Content types by extension, as every file answer looks one up.

#include <benchmark/benchmark.h>

#include <string>

#include "http/mime_table.h"

namespace {

using larkspire::http::TIdMimeTable;

// The table as the server builds it, with the system's mime.types over it.
const TIdMimeTable& system_table() {
  static const TIdMimeTable table;
  return table;
}

void BM_mime_table_build(benchmark::State& state) {
  for (auto _ : state) {
    TIdMimeTable table;
    benchmark::DoNotOptimize(&table);
  }
}
BENCHMARK(BM_mime_table_build)->Unit(benchmark::kMicrosecond);

void BM_lookup_full_path(benchmark::State& state) {
  const TIdMimeTable& table = system_table();
  const std::string path = "/home/user/www/projects/site/assets/logo.GIF";
  for (auto _ : state) benchmark::DoNotOptimize(table.LookupMimeType(path));
}
BENCHMARK(BM_lookup_full_path);

void BM_lookup_unknown_extension(benchmark::State& state) {
  const TIdMimeTable& table = system_table();
  const std::string path = "/home/user/www/data/archive.unknownext";
  for (auto _ : state) benchmark::DoNotOptimize(table.LookupMimeType(path));
}
BENCHMARK(BM_lookup_unknown_extension);

void BM_lookup_icon_name(benchmark::State& state) {
  const TIdMimeTable& table = system_table();
  for (auto _ : state) benchmark::DoNotOptimize(table.LookupMimeType("x.gif"));
}
BENCHMARK(BM_lookup_icon_name);

}  // namespace
