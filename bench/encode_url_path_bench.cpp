// encodeurl on the kinds of text it gets: listing links and redirect paths.

#include <benchmark/benchmark.h>

#include <string>

#include "handler/encode_url_path.h"

namespace {

using larkspire::handler::EncodeUrlPath;

void BM_encodeurl_plain_name(benchmark::State& state) {
  // Only letters, digits, a hyphen and dots: the cost when the name holds nothing that a URL path
  // must escape.
  const std::string name = "epsilon-04711.tar.gz";
  for (auto _ : state) benchmark::DoNotOptimize(EncodeUrlPath(name));
}
BENCHMARK(BM_encodeurl_plain_name);

void BM_encodeurl_path_with_escapes(benchmark::State& state) {
  // Mixes spaces, brackets, a percent sign and a two-byte UTF-8 letter.
  const std::string path = "/My Documents/[draft] 100% done + notes/Relat\xc3\xb3rio final.txt";
  for (auto _ : state) benchmark::DoNotOptimize(EncodeUrlPath(path));
  // Throughput counts the bytes of the unencoded input, not the longer escaped result.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * path.size()));
}
BENCHMARK(BM_encodeurl_path_with_escapes);

}  // namespace
