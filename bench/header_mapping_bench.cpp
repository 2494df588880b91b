// Turning a script's header lines into the response's fields, as every PHP
// answer does once its script has ended.

#include <benchmark/benchmark.h>

#include <initializer_list>
#include <string>

#include "http/response.h"
#include "php/header_mapping.h"

namespace {

using namespace larkspire;

void MapEachTime(benchmark::State& state, std::initializer_list<const char*> lines) {
  for (auto _ : state) {
    http::Response response("Larkspire");
    for (const char* line : lines) response.script_lines.Add(line);
    php::MapScriptHeaders(response);
    benchmark::DoNotOptimize(response.Status());
  }
}

// What `<?php echo "hello";` sends.
void BM_map_plain_script_headers(benchmark::State& state) {
  MapEachTime(state, {"HTTP/1.0 200 X", "X-Powered-By: PHP/8.2.37",
                        "Content-type: text/html; charset=UTF-8"});
}
BENCHMARK(BM_map_plain_script_headers);

// A script that sets cookies, caching headers, a redirect and its status.
void BM_map_application_headers(benchmark::State& state) {
  MapEachTime(state, {"HTTP/1.1 302 Found",
                        "X-Powered-By: PHP/8.2.37",
                        "Set-Cookie: PHPSESSID=0123456789abcdef0123456789abcdef; path=/",
                        "Set-Cookie: theme=dark; expires=Wed, 22 Dec 2027 10:00:00 GMT; Max-Age=31536000; path=/",
                        "Expires: Thu, 19 Nov 1981 08:52:00 GMT",
                        "Cache-Control: no-store, no-cache, must-revalidate",
                        "Pragma: no-cache",
                        "Last-Modified: Tue, 22 Dec 2026 04:00:00 GMT",
                        "Location: /projects/site/login.php?next=%2Fadmin",
                        "X-Frame-Options: SAMEORIGIN",
                        "Content-type: text/html; charset=UTF-8"});
}
BENCHMARK(BM_map_application_headers);

}  // namespace
