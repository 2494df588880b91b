// Writing an answer's header block, as every answer does, and the Date it
// carries: the text kept for the current second against one formatted
// for each answer.

#include <benchmark/benchmark.h>

#include <chrono>

#include "http/dates.h"
#include "http/response.h"

namespace {

using namespace larkspire;

void BM_current_http_date(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(http::CurrentHttpDate().data());
}
BENCHMARK(BM_current_http_date);

// What each answer would pay without the kept text.
void BM_format_date_each_time(benchmark::State& state) {
  for (auto _ : state) {
    const auto now = std::chrono::time_point_cast<std::chrono::seconds>(
        std::chrono::system_clock::now());
    benchmark::DoNotOptimize(http::FormatRfc1123Date(now));
  }
}
BENCHMARK(BM_format_date_each_time);

// The header of a small page from a script.
void BM_header_text_script_page(benchmark::State& state) {
  http::Response response("Larkspire");
  response.body = "<p>hello</p>";
  response.content_type = "text/html; charset=UTF-8";
  response.extra_headers.Add("X-Powered-By: PHP/8.2.37");
  response.extra_headers.Add("Set-Cookie: PHPSESSID=0123456789abcdef0123456789abcdef; path=/");
  for (auto _ : state) benchmark::DoNotOptimize(response.HeaderText());
}
BENCHMARK(BM_header_text_script_page);

}  // namespace
