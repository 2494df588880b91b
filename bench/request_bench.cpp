// Reading and parsing one request, and decoding its path.

#include <benchmark/benchmark.h>

#include <string>

#include "http/request.h"
#include "http/request_reader.h"

namespace {

using namespace larkspire::http;

// What a browser sends for a page: twelve header lines, no body.
const std::string kBrowserGet =
    "GET /projects/site/index.php?page=2&sort=name HTTP/1.1\r\n"
    "Host: localhost:8080\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Connection: keep-alive\r\n"
    "Referer: http://localhost:8080/projects/site/\r\n"
    "Cookie: PHPSESSID=0123456789abcdef0123456789abcdef; theme=dark\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "Sec-Fetch-Dest: document\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "Sec-Fetch-Site: same-origin\r\n"
    "\r\n";

// What wrk sends in bench/run.
const std::string kMinimalGet =
    "GET /small.txt HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n\r\n";

std::string FormPost() {
  std::string body;
  // The first field takes no "&", giving "field0=value+0&field1=value+1" and so on, 319 bytes for
  // the twenty fields.
  for (int i = 0; i < 20; ++i) body += (i ? "&field" : "field") + std::to_string(i) + "=value+" + std::to_string(i);
  // Content-Length is computed from the finished body, so the two stay in step if the number of
  // fields changes.
  return "POST /form.php?from=bench HTTP/1.1\r\n"
         "Host: localhost:8080\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n"
         "Connection: close\r\n"
         "\r\n" + body;
}

void ReadEachTime(benchmark::State& state, const std::string& input) {
  for (auto _ : state) {
    // Source and request are made anew in each pass, so every read starts at the first byte with
    // an empty request; their construction is therefore part of the measured time.
    StringByteSource source(input);
    Request request;
    bool ok = ReadRequest(source, request).status == ReadStatus::kRequest;
    benchmark::DoNotOptimize(ok);
    // Using the parsed path as well as the status keeps the compiler from dropping the parse as
    // unused work.
    benchmark::DoNotOptimize(request.path.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

void BM_read_minimal_get(benchmark::State& state) { ReadEachTime(state, kMinimalGet); }
BENCHMARK(BM_read_minimal_get);

void BM_read_browser_get(benchmark::State& state) { ReadEachTime(state, kBrowserGet); }
BENCHMARK(BM_read_browser_get);

// The form is built once, as the argument of the call, and lives until the loop ends; building it
// is not timed.
void BM_read_form_post(benchmark::State& state) { ReadEachTime(state, FormPost()); }
BENCHMARK(BM_read_form_post);

// The same browser request arriving in pieces of 64 bytes, as a slow
// client's segments would.
void BM_read_browser_get_in_pieces(benchmark::State& state) {
  for (auto _ : state) {
    // The pieces ignore line ends: the request line takes 56 bytes, so the first piece stops after
    // "Host: lo" and the reader has to carry a partial line over to the next one.
    StringByteSource source(kBrowserGet, 64);
    Request request;
    benchmark::DoNotOptimize(ReadRequest(source, request));
  }
}
BENCHMARK(BM_read_browser_get_in_pieces);

void BM_decode_plain_path(benchmark::State& state) {
  // Nothing here is escaped, which makes this the baseline for the escaped path below.
  const std::string raw = "/projects/site/assets/style.css";
  for (auto _ : state) benchmark::DoNotOptimize(DecodeRequestPath(raw));
}
BENCHMARK(BM_decode_plain_path);

void BM_decode_escaped_path(benchmark::State& state) {
  // Escapes of several kinds: spaces, brackets, %25 for a literal percent sign, and %C3%B3, two
  // escapes that form one UTF-8 letter. A ";v=2" parameter follows the file name.
  const std::string raw = "/My%20Documents/%5Bdraft%5D%20100%25%20done/Relat%C3%B3rio%20final.txt;v=2";
  for (auto _ : state) benchmark::DoNotOptimize(DecodeRequestPath(raw));
}
BENCHMARK(BM_decode_escaped_path);

}  // namespace
