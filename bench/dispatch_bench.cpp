// The handler's answer to a request, without the network: mapping the path
// into the root, looking at the file system and filling the response.

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "bench_folder.h"
#include "handler/command_get.h"
#include "http/context.h"
#include "http/mime_table.h"
#include "http/request_info.h"
#include "http/response_info.h"

namespace {

using namespace larkspire;

// A root with a file, a folder with an index document and a short listing.
struct DispatchRoot {
  bench::BenchFolder folder;
  http::TIdMimeTable mime_table;

  DispatchRoot() {
    folder.write("page.html", std::string(1024, 'a'));
    folder.make_folder("docs");
    folder.write("docs/index.html", "<p>index</p>");
    folder.make_folder("short");
    for (int i = 0; i < 20; ++i) folder.touch("short/" + bench::listing_name(i));
  }
};

DispatchRoot& dispatch_root() {
  static DispatchRoot root;
  return root;
}

// A connected socket for the context; the handler writes nothing to it for
// the answers measured here (no GET of a file).
class QuietContext {
 public:
  QuietContext() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
    peer_ = fds[1];
    context_ = std::make_unique<http::TIdContext>(fds[0], "127.0.0.1", 40000, 8080);
  }
  ~QuietContext() { close(peer_); }
  QuietContext(const QuietContext&) = delete;
  QuietContext& operator=(const QuietContext&) = delete;
  http::TIdContext& get() { return *context_; }

 private:
  int peer_ = -1;
  std::unique_ptr<http::TIdContext> context_;
};

void answer_each_time(benchmark::State& state, const std::string& method, const std::string& path) {
  DispatchRoot& root = dispatch_root();
  QuietContext context;
  for (auto _ : state) {
    http::TIdHTTPRequestInfo request;
    request.Method = method;
    request.Path = path;
    request.Host = "127.0.0.1:8080";
    http::TIdHTTPResponseInfo response(root.mime_table, "Larkspire", method == "HEAD");
    handler::IdHTTPServer1CommandGet(context.get(), request, response, root.folder.path(),
                                     root.mime_table, nullptr);
    benchmark::DoNotOptimize(response.StatusCode());
  }
}

void BM_dispatch_head_file(benchmark::State& state) { answer_each_time(state, "HEAD", "/page.html"); }
BENCHMARK(BM_dispatch_head_file);

void BM_dispatch_index_document_head(benchmark::State& state) {
  answer_each_time(state, "HEAD", "/docs/");
}
BENCHMARK(BM_dispatch_index_document_head);

void BM_dispatch_folder_redirect(benchmark::State& state) { answer_each_time(state, "GET", "/docs"); }
BENCHMARK(BM_dispatch_folder_redirect);

void BM_dispatch_not_found(benchmark::State& state) {
  answer_each_time(state, "GET", "/no/such/page.html");
}
BENCHMARK(BM_dispatch_not_found);

void BM_dispatch_outside_root(benchmark::State& state) {
  answer_each_time(state, "GET", "/../../etc/passwd");
}
BENCHMARK(BM_dispatch_outside_root);

void BM_dispatch_icon(benchmark::State& state) {
  answer_each_time(state, "GET", "/larkspire_icons/folder.gif");
}
BENCHMARK(BM_dispatch_icon);

void BM_dispatch_short_listing(benchmark::State& state) { answer_each_time(state, "GET", "/short/"); }
BENCHMARK(BM_dispatch_short_listing);

}  // namespace
