// Mapping request paths into the document root by text.

#include <benchmark/benchmark.h>

#include <string>

#include "platform/path_expand.h"

namespace {

using larkspire::platform::ExpandPath;

void BM_expand_plain_path(benchmark::State& state) {
  // Joined before the loop, so the concatenation stays out of the timing.
  const std::string joined = std::string("/home/user/www") + "/projects/site/assets/style.css";
  for (auto _ : state) benchmark::DoNotOptimize(ExpandPath(joined));
}
BENCHMARK(BM_expand_plain_path);

void BM_expand_climbing_path(benchmark::State& state) {
  // Dot segments at several depths, two of them climbing in a row: worked out by text, the part
  // after the root comes to "/a/e/index.php".
  const std::string joined = std::string("/home/user/www") + "/a/./b/../c/d/../../e/index.php";
  for (auto _ : state) benchmark::DoNotOptimize(ExpandPath(joined));
}
BENCHMARK(BM_expand_climbing_path);

}  // namespace
