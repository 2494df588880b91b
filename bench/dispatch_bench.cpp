// The handler's answer to a request, without the network: mapping the path
// into the root, looking at the file system and filling the response.

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "bench_folder.h"
#include "handler/site.h"
#include "http/connection.h"
#include "http/request.h"
#include "http/response.h"

namespace {

using namespace larkspire;

// A root with a file, a folder with an index document and a short listing.
struct DispatchRoot {
  bench::BenchFolder folder;
  handler::Site site{nullptr};

  DispatchRoot() {
    handler::SiteSettings settings;
    settings.document_root = folder.Path();
    site.Store(std::move(settings));
    folder.Write("page.html", std::string(1024, 'a'));
    folder.MakeFolder("docs");
    folder.Write("docs/index.html", "<p>index</p>");
    folder.MakeFolder("short");
    for (int i = 0; i < 20; ++i) folder.Touch("short/" + bench::ListingName(i));
  }
};

DispatchRoot& SharedDispatchRoot() {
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
    peer_.Reset(fds[1]);
    context_ = std::make_unique<http::Connection>(platform::UniqueFd(fds[0]), "127.0.0.1", 40000, 8080);
  }
  QuietContext(const QuietContext&) = delete;
  QuietContext& operator=(const QuietContext&) = delete;
  http::Connection& Get() { return *context_; }

 private:
  platform::UniqueFd peer_;
  std::unique_ptr<http::Connection> context_;
};

void AnswerEachTime(benchmark::State& state, const std::string& method, const std::string& path) {
  DispatchRoot& root = SharedDispatchRoot();
  QuietContext context;
  for (auto _ : state) {
    http::Request request;
    request.method = method;
    request.path = path;
    request.host = "127.0.0.1:8080";
    http::Response response("Larkspire");
    root.site.Plan(context.Get(), request)->Answer(context.Get(), request, response);
    benchmark::DoNotOptimize(response.Status());
  }
}

void BM_dispatch_head_file(benchmark::State& state) { AnswerEachTime(state, "HEAD", "/page.html"); }
BENCHMARK(BM_dispatch_head_file);

void BM_dispatch_index_document_head(benchmark::State& state) {
  AnswerEachTime(state, "HEAD", "/docs/");
}
BENCHMARK(BM_dispatch_index_document_head);

void BM_dispatch_folder_redirect(benchmark::State& state) { AnswerEachTime(state, "GET", "/docs"); }
BENCHMARK(BM_dispatch_folder_redirect);

void BM_dispatch_not_found(benchmark::State& state) {
  AnswerEachTime(state, "GET", "/no/such/page.html");
}
BENCHMARK(BM_dispatch_not_found);

void BM_dispatch_outside_root(benchmark::State& state) {
  AnswerEachTime(state, "GET", "/../../etc/passwd");
}
BENCHMARK(BM_dispatch_outside_root);

void BM_dispatch_icon(benchmark::State& state) {
  AnswerEachTime(state, "GET", "/larkspire_icons/folder.gif");
}
BENCHMARK(BM_dispatch_icon);

void BM_dispatch_short_listing(benchmark::State& state) { AnswerEachTime(state, "GET", "/short/"); }
BENCHMARK(BM_dispatch_short_listing);

}  // namespace
