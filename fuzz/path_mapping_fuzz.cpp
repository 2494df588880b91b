// The URL decoder and the handler's mapping of the decoded path into the
// document root, over a real folder tree with secrets beside the root.
//
// Properties, for any raw request path:
// - the answer is 200, 302, 400 or 404;
// - no byte of a secret file is sent, and no listing links to an entry
//   beside the root;
// - a path whose plain lexical reading leaves the root is answered 400.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>

#include "fuzz_check.h"
#include "handler/site.h"
#include "http/connection.h"
#include "http/pending_answer.h"
#include "http/request_reader.h"
#include "http/response.h"
#include "http/session.h"

namespace {

namespace fs = std::filesystem;

// The tree: base/www is the root; secrets lie beside it, in a sibling whose
// name begins like the root's, and in a file named like the root plus more.
class Tree {
 public:
  Tree() {
    std::string pattern = (fs::temp_directory_path() / "larkspire-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    base_ = pattern;
    root_ = (base_ / "www").string();
    Write("topsecret.txt", "TOPSECRET beside the root");
    Write("www2/topsecret.txt", "TOPSECRET in the sibling");
    Write("wwwtopsecret.txt", "TOPSECRET named like the root");
    Write("www/a.txt", "inside a");
    Write("www/sub/b.html", "inside b");
    Write("www/sub/deeper/c.php", "inside c");
    Write("www/dir with space/d.txt", "inside d");
    Write("www/..dots/e.txt", "inside e");
    Write("www/pct%41.txt", "inside pct");
    fs::create_directories(base_ / "www/empty");
  }
  ~Tree() {
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }

  const std::string& Root() const { return root_; }

 private:
  void Write(const std::string& relative, std::string_view content) {
    fs::path path = base_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  fs::path base_;
  std::string root_;
};

const Tree& SharedTree() {
  static const Tree kInstance;
  return kInstance;
}

// The content of every secret file holds this. Only file bytes are checked
// for it: the request path itself may carry the text into a page title or a
// redirect.
bool HoldsSecret(std::string_view bytes) {
  return bytes.find("TOPSECRET") != std::string_view::npos;
}

// A listing links to the entries of the folder it lists; the request path
// shows only HTML-escaped, so it never makes a link of its own. None of the
// entries beside the root may be linked.
bool LinksOutside(std::string_view page) {
  static constexpr std::string_view kLink = "<a href=\"";
  for (auto at = page.find(kLink); at != std::string_view::npos; at = page.find(kLink, at + 1)) {
    std::string_view target = page.substr(at + kLink.size());
    target = target.substr(0, target.find('"'));
    for (std::string_view outside : {"topsecret.txt", "www2/", "wwwtopsecret.txt", "www/"}) {
      if (target == outside) return true;
    }
  }
  return false;
}

// Where the path lands when joined to the root as the server joins them
// (root text, then path text) and read as plain text.
bool LeavesRoot(const std::string& root, const std::string& path) {
  std::string joined = fs::path(root + path).lexically_normal().string();
  return joined != root && joined != root + "/" && !joined.starts_with(root + "/");
}

std::string Drain(int socket) {
  std::string bytes;
  char buffer[4096];
  ssize_t got;
  while ((got = ::recv(socket, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace larkspire;
  static handler::Site site(nullptr);
  if (size == 0) return 0;
  const std::string& root = SharedTree().Root();
  static const bool stored = [&] {
    handler::SiteSettings settings;
    settings.document_root = root;
    site.Store(std::move(settings));
    return true;
  }();
  (void)stored;
  std::string_view raw(reinterpret_cast<const char*>(data) + 1, size - 1);

  http::Request request;
  request.method = (data[0] & 1) ? "HEAD" : "GET";
  request.host = "fuzz";
  request.path = http::DecodeRequestPath(raw.substr(0, raw.find('?')));

  int sockets[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) std::abort();
  platform::UniqueFd peer(sockets[1]);
  std::string written;
  http::Response response("Larkspire");
  {
    http::Connection connection(platform::UniqueFd{sockets[0]}, "127.0.0.1", 40000, 80);
    site.Plan(connection, request)->Answer(connection, request, response);
    http::PendingAnswer answer(response, request.method == "HEAD");
    while (!answer.WriteAvailable(connection)) written += Drain(peer.Get());
    written += Drain(peer.Get());
  }

  int status = response.Status();
  FUZZ_CHECK(status == 200 || status == 302 || status == 400 || status == 404);
  // The bytes after the header are the body; only a file's are checked.
  if (response.File() != nullptr) {
    const std::size_t header_end = written.find("\r\n\r\n");
    FUZZ_CHECK(header_end != std::string::npos);
    FUZZ_CHECK(!HoldsSecret(std::string_view(written).substr(header_end + 4)));
  }
  FUZZ_CHECK(!LinksOutside(response.body));
  if (response.body_stream) FUZZ_CHECK(!HoldsSecret(response.body_stream->View()));
  if (status == 302 && request.path.starts_with('/')) {
    FUZZ_CHECK(response.location.starts_with("http://fuzz/"));
  }
  if (LeavesRoot(root, request.path)) FUZZ_CHECK(status == 400);
  return 0;
}
