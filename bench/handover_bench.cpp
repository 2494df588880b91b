// Handing a script job to a worker process and taking its report: the
// record of a browser's request with the client's socket and standard
// error as descriptors, across a socket pair to another process and back,
// the worker's decoding included. The script itself is left out: what it
// measures is what the worker processes add to every script.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

#include "http/connection.h"
#include "http/request.h"
#include "php/script_job.h"
#include "platform/socket_messages.h"

namespace {

using namespace larkspire;

http::Request BrowserRequest() {
  http::Request request;
  request.method = "GET";
  request.uri = "/index.php?p=2";
  request.path = "/index.php";
  request.query = "p=2";
  request.protocol_version = "HTTP/1.1";
  request.host = "localhost:8080";
  request.peer_address = "127.0.0.1";
  request.peer_port = 51234;
  for (const char* line :
       {"Host: localhost:8080",
        "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0",
        "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8",
        "Accept-Language: en-US,en;q=0.5", "Accept-Encoding: gzip, deflate, br",
        "Connection: keep-alive", "Cookie: wordpress_test_cookie=WP%20Cookie%20check; theme=dark",
        "Upgrade-Insecure-Requests: 1", "Sec-Fetch-Dest: document", "Sec-Fetch-Mode: navigate"}) {
    request.headers.Add(line);
  }
  return request;
}

// Decodes each job (taking its descriptors), answers with a report.
[[noreturn]] void EchoWorker(platform::UniqueFd socket) {
  while (auto message = platform::ReceiveMessage(socket.Get())) {
    php::ReceivedScriptJob job = php::DecodeScriptJob(std::move(*message));
    platform::FieldRecord report;
    report.AddNumber("status", 200);
    report.AddNumber("written", 1);
    report.AddNumber("retire", 0);
    platform::SendMessage(socket.Get(), report.Bytes());
  }
  ::_exit(0);
}

void BM_hand_over_script_job(benchmark::State& state) {
  auto [ours, theirs] = platform::MessageSocketPair();
  const pid_t worker = ::fork();
  if (worker == 0) {
    ours.Reset();
    EchoWorker(std::move(theirs));
  }
  theirs.Reset();
  int client[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, client);
  platform::UniqueFd client_end(client[1]);
  http::Connection connection{platform::UniqueFd(client[0]), "127.0.0.1", 51234, 8080};
  const http::Request request = BrowserRequest();
  const php::ScriptJob job{"/srv/site/index.php", "/srv/site", "/index.php", {}, "", ""};
  for (auto _ : state) {
    php::ScriptJobMessage message = php::EncodeScriptJob(job, connection, request);
    platform::SendMessage(ours.Get(), message.record.Bytes(), message.fds);
    auto report = platform::ReceiveMessage(ours.Get());
    benchmark::DoNotOptimize(platform::FieldRecord::FromBytes(report->bytes).Number("status"));
  }
  ::shutdown(ours.Get(), SHUT_RDWR);
  ::waitpid(worker, nullptr, 0);
}
BENCHMARK(BM_hand_over_script_job)->UseRealTime();

}  // namespace
