// Content types by extension, as every file answer looks one up.

#include <benchmark/benchmark.h>

#include <string>

#include "http/mime_types.h"

namespace {

using larkspire::http::MimeTypes;

// The table as the server builds it, with the system's mime.types over it.
const MimeTypes& SystemTable() {
  static const MimeTypes kTable;
  return kTable;
}

void BM_mime_table_build(benchmark::State& state) {
  for (auto _ : state) {
    MimeTypes table;
    benchmark::DoNotOptimize(&table);
  }
}
BENCHMARK(BM_mime_table_build)->Unit(benchmark::kMicrosecond);

void BM_lookup_full_path(benchmark::State& state) {
  const MimeTypes& table = SystemTable();
  const std::string path = "/home/user/www/projects/site/assets/logo.GIF";
  for (auto _ : state) benchmark::DoNotOptimize(table.TypeOf(path));
}
BENCHMARK(BM_lookup_full_path);

void BM_lookup_unknown_extension(benchmark::State& state) {
  const MimeTypes& table = SystemTable();
  const std::string path = "/home/user/www/data/archive.unknownext";
  for (auto _ : state) benchmark::DoNotOptimize(table.TypeOf(path));
}
BENCHMARK(BM_lookup_unknown_extension);

void BM_lookup_icon_name(benchmark::State& state) {
  const MimeTypes& table = SystemTable();
  for (auto _ : state) benchmark::DoNotOptimize(table.TypeOf("x.gif"));
}
BENCHMARK(BM_lookup_icon_name);

}  // namespace
