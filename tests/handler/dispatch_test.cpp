#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "handler/builtin_icons.h"
#include "handler/error_pages.h"
#include "handler_server.h"
#include "support/test_support.h"

namespace larkspire::handler {
namespace {

namespace fs = std::filesystem;
using larkspire::testing::RawResponse;
using larkspire::testing::SendRaw;
using larkspire::testing::TempDir;
using testing::HandlerServer;
using testing::RecordingRunner;
using testing::Request;

// A document root "www" with a sibling "www2" and a file beside them.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    base_.Write("secret.txt", "outside the root");
    base_.Write("www2/secret.txt", "in the sibling");
    base_.Write("www/file.txt", "hello file");
    base_.Write("www/both/index.html", "index html");
    base_.Write("www/both/index.htm", "index htm");
    base_.Write("www/both/index.php", "index php");
    base_.Write("www/htm/index.htm", "only htm");
    base_.Write("www/phpidx/index.php", "<?php echo 1;");
    base_.Write("www/sub dir/f.txt", "f");
    base_.Write("www/page.php", "<?php source");
    base_.Write("www/UP.PHP", "<?php upper");
    base_.Write("www/notphp.php5", "five");
    base_.Write("www/larkspire_icons/folder.gif", "a file, not the icon");
    base_.Write("www/LARKSPIRE_ICONS/FOLDER.GIF", "capitals are ordinary");
    ASSERT_EQ(::mkfifo((base_.Path() / "www/pipe").c_str(), 0600), 0);
  }

  std::string Root() const { return base_.Str() + "/www"; }

  RawResponse Send(const std::string& method, const std::string& target,
                   ScriptRunner* runner = nullptr, const std::string& host = "127.0.0.1") {
    if (!server_ || runner != runner_) {
      server_.reset();
      server_ = std::make_unique<HandlerServer>(Root(), runner);
      runner_ = runner;
    }
    return SendRaw(server_->Port(), Request(method, target, host), false,
                    std::chrono::seconds(5));
  }

  std::string MimeOf(const std::string& name) {
    if (!server_) server_ = std::make_unique<HandlerServer>(Root(), nullptr);
    return server_->MimeTable().TypeOf(name);
  }

  TempDir base_;
  std::unique_ptr<HandlerServer> server_;
  ScriptRunner* runner_ = nullptr;
};

struct Expected {
  const char* method;
  const char* target;
  int status;
  std::string body;
};

const std::string kBad(kBadRequestPage);
const std::string kNotFound(kNotFoundPage);

TEST_F(Dispatch, AnswersInOrder) {
  const Expected cases[] = {
      // Climbing out of the root, or out and into a sibling whose name
      // begins with the root's name.
      {"GET", "/../secret.txt", 400, kBad},
      {"GET", "/a/../../secret.txt", 400, kBad},
      {"GET", "/../www2/secret.txt", 400, kBad},
      {"GET", "/..", 400, kBad},
      // Only ".." itself climbs: "..x" and "..." are ordinary (here absent) names.
      {"GET", "/..x/file.txt", 404, kNotFound},
      {"GET", "/sub%20dir/...", 404, kNotFound},
      {"GET", "/sub%20dir/.../..", 302, ""},
      // A NUL byte after decoding.
      {"GET", "/file.txt%00.html", 400, kBad},
      {"GET", "/page.php%00.txt", 400, kBad},
      // Staying inside is fine, whatever the detours.
      {"GET", "/both/../file.txt", 200, "hello file"},
      {"GET", "/./sub%20dir/./f.txt", 200, "f"},
      {"GET", "//file.txt", 200, "hello file"},
      // Index documents: html before htm (then php: a script).
      {"GET", "/both/", 200, "index html"},
      {"GET", "/htm/", 200, "only htm"},
      // Files: GET and POST send them; a trailing "/" names nothing.
      {"GET", "/file.txt", 200, "hello file"},
      {"POST", "/file.txt", 200, "hello file"},
      {"GET", "/file.txt/", 404, kNotFound},
      {"GET", "/missing", 404, kNotFound},
      {"GET", "/missing/", 404, kNotFound},
      // A named pipe is neither file nor folder (and must not hang).
      {"GET", "/pipe", 404, kNotFound},
      {"HEAD", "/pipe", 404, kNotFound},
      // Without a runner a script is refused, its source never sent.
      {"GET", "/page.php", 503, PhpUnavailablePage("no PHP engine")},
      // Icon paths compare with case: in capitals they are ordinary paths.
      {"GET", "/LARKSPIRE_ICONS/FOLDER.GIF", 200, "capitals are ordinary"},
      {"GET", "/larkspire_icons/folder.GIF", 404, kNotFound},
  };
  for (const Expected& c : cases) {
    RawResponse response = Send(c.method, c.target);
    ASSERT_TRUE(response.parsed) << c.method << " " << c.target << ": " << response.raw;
    EXPECT_EQ(response.status_code, c.status) << c.method << " " << c.target;
    if (std::string(c.method) != "HEAD") {
      EXPECT_EQ(response.body, c.body) << c.method << " " << c.target;
    }
  }
}

// Files, listings, redirects, icons and error pages alike carry one Date:
// the current time as an IMF-fixdate.
TEST_F(Dispatch, EveryAnswerCarriesTheDate) {
  const struct {
    const char* method;
    const char* target;
    int status;
  } cases[] = {
      {"GET", "/file.txt", 200},  {"HEAD", "/file.txt", 200},
      {"GET", "/", 200},          {"GET", "/sub%20dir", 302},
      {"GET", "/missing", 404},   {"GET", "/../secret.txt", 400},
      {"GET", "/larkspire_icons/back.gif", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    RawResponse r = Send(c.method, c.target);
    ASSERT_EQ(r.status_code, c.status) << r.raw;
    std::size_t dates = 0;
    for (const std::string& line : r.header_lines) {
      if (line.starts_with("Date: ")) ++dates;
    }
    EXPECT_EQ(dates, 1u) << r.raw;
    EXPECT_NE(larkspire::testing::WithDateMarked(r.raw).find("\r\nDate: (now)\r\n"),
              std::string::npos)
        << r.raw;
  }
}

TEST_F(Dispatch, ErrorPagesCarryTheirStatusLines) {
  RawResponse bad = Send("GET", "/../secret.txt");
  EXPECT_EQ(bad.status_line, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(bad.Header("Content-Type"), "text/html; charset=UTF-8");
  RawResponse missing = Send("GET", "/missing");
  EXPECT_EQ(missing.status_line, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(missing.Header("Content-Type"), "text/html; charset=UTF-8");
  EXPECT_EQ(missing.Header("Content-Length"), std::to_string(kNotFoundPage.size()));
}

TEST_F(Dispatch, FolderWithoutSlashRedirects) {
  RawResponse response = Send("GET", "/sub%20dir", nullptr, "Site.localhost:8080");
  EXPECT_EQ(response.status_line, "HTTP/1.1 302 Moved Temporarily");
  EXPECT_EQ(response.Header("Location"), "http://Site.localhost:8080/sub%20dir/");
  EXPECT_EQ(response.body, "");

  // The root itself, reached without a trailing "/".
  RawResponse root = Send("GET", "/both/..", nullptr, "h:1");
  EXPECT_EQ(root.status_code, 302);
  EXPECT_EQ(root.Header("Location"), "http://h:1/both/../");

  // Without a Host (HTTP/1.0) the address and port the client reached.
  Send("GET", "/");
  RawResponse hostless = SendRaw(server_->Port(), "GET /sub%20dir HTTP/1.0\r\n\r\n", false,
                                  std::chrono::seconds(5));
  EXPECT_EQ(hostless.status_code, 302);
  EXPECT_EQ(hostless.Header("Location"),
            "http://127.0.0.1:" + std::to_string(server_->Port()) + "/sub%20dir/");

  // The redirect comes before the icons: a folder at an icon's path.
  base_.Mkdir("www/larkspire_icons/blank.gif");
  RawResponse icon_folder = Send("GET", "/larkspire_icons/blank.gif");
  EXPECT_EQ(icon_folder.status_code, 302);
}

TEST_F(Dispatch, BuiltInIconsByteForByte) {
  const struct {
    const char* path;
    const char* file;
  } icons[] = {{"/larkspire_icons/folder.gif", "folder.gif"},
               {"/larkspire_icons/generic.gif", "generic.gif"},
               {"/larkspire_icons/back.gif", "back.gif"},
               {"/larkspire_icons/blank.gif", "blank.gif"}};
  for (const auto& icon : icons) {
    std::string expected =
        larkspire::testing::ReadFile(larkspire::testing::SourceDir() / "resources" / icon.file);
    ASSERT_TRUE(expected.starts_with("GIF89a")) << icon.file;
    EXPECT_EQ(BuiltinIcon(icon.path), expected) << icon.path;
    // folder.gif also exists as a file under the root: the icon still wins.
    RawResponse response = Send("GET", icon.path);
    EXPECT_EQ(response.status_code, 200) << icon.path;
    EXPECT_EQ(response.Header("Content-Type"), MimeOf("x.gif")) << icon.path;
    EXPECT_EQ(response.Header("Content-Length"), std::to_string(expected.size())) << icon.path;
    EXPECT_EQ(response.body, expected) << icon.path;
  }
  EXPECT_EQ(MimeOf("x.gif"), "image/gif");
}

TEST_F(Dispatch, HeadOnAFileSendsOnlyTheHeader) {
  base_.Write("www/data.html", std::string(12345, 'x'));
  RawResponse response = Send("HEAD", "/data.html");
  EXPECT_EQ(response.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(response.Header("Content-Length"), "12345");
  EXPECT_EQ(response.Header("Content-Type"), "text/html");
  EXPECT_EQ(response.body, "");

  RawResponse text = Send("HEAD", "/file.txt");
  EXPECT_EQ(text.Header("Content-Length"), "10");
  EXPECT_EQ(text.Header("Content-Type"), "text/plain; charset=UTF-8");
  EXPECT_EQ(text.body, "");
}

TEST_F(Dispatch, FilesCarryTheTableType) {
  RawResponse text = Send("GET", "/file.txt");
  EXPECT_EQ(text.Header("Content-Type"), "text/plain; charset=UTF-8");
  EXPECT_EQ(text.Header("Content-Length"), "10");
}

// A file, folder or script that exists but may not be read: 403, a page
// that says nothing of its path (whose name here would run as markup), and
// the system's text on standard error with its control characters shown.
TEST_F(Dispatch, UnreadableFilesAndFoldersAre403) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file (the program test runs as nobody)";
  const std::string name = "<svg onload=alert(7)>\x1b[2J";
  fs::permissions(base_.Write("www/" + name + ".txt", "no"), fs::perms::none);
  fs::permissions(base_.Mkdir("www/shut"), fs::perms::none);
  fs::permissions(base_.Path() / "www/page.php", fs::perms::none);
  RecordingRunner runner(true);
  ::testing::internal::CaptureStderr();
  for (const char* method : {"GET", "HEAD"}) {
    for (const std::string target :
         {"/%3Csvg%20onload=alert(7)%3E%1B[2J.txt", "/shut/", "/page.php"}) {
      RawResponse response = Send(method, target, &runner);
      EXPECT_EQ(response.status_line, "HTTP/1.1 403 Forbidden") << method << " " << target;
      EXPECT_EQ(response.Header("Content-Type"), "text/html; charset=UTF-8");
      if (std::string(method) == "GET") {
        EXPECT_EQ(response.body, kForbiddenPage) << target;
      }
    }
  }
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("larkspire: Cannot open file \"" + Root() +
                        "/<svg onload=alert(7)>\\x1B[2J.txt\". Permission denied\n"),
            std::string::npos)
      << errors;
  EXPECT_NE(errors.find("larkspire: Cannot read folder \"" + Root() + "/shut/\". Permission denied\n"),
            std::string::npos)
      << errors;
  EXPECT_EQ(errors.find('\x1b'), std::string::npos);
  // The script was refused before the runner saw it.
  EXPECT_TRUE(runner.Calls().empty());
}

TEST_F(Dispatch, ActiveRunnerGetsScriptsAndIndexPhp) {
  RecordingRunner runner(true);
  const struct {
    const char* method;
    const char* target;
    const char* file;
    const char* document;
  } cases[] = {
      {"GET", "/page.php", "/page.php", "/page.php"},
      {"POST", "/UP.PHP", "/UP.PHP", "/UP.PHP"},
      {"HEAD", "/page.php", "/page.php", "/page.php"},
      {"GET", "/phpidx/", "/phpidx/index.php", "/phpidx/"},
      {"GET", "/sub%20dir/../page.php", "/page.php", "/sub dir/../page.php"},
  };
  for (const auto& c : cases) {
    RawResponse response = Send(c.method, c.target, &runner);
    EXPECT_EQ(response.status_code, 200) << c.target;
    if (std::string(c.method) != "HEAD") {
      EXPECT_EQ(response.body, testing::kScriptAnswer) << c.target;
    }
  }
  auto calls = runner.Calls();
  ASSERT_EQ(calls.size(), std::size(cases));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].file_path, Root() + cases[i].file);
    EXPECT_EQ(calls[i].document_root, Root());
    EXPECT_EQ(calls[i].document, cases[i].document);
    EXPECT_EQ(calls[i].method, cases[i].method);
  }
  // index.html still comes first; other extensions are files.
  EXPECT_EQ(Send("GET", "/both/", &runner).body, "index html");
  EXPECT_EQ(Send("GET", "/notphp.php5", &runner).body, "five");
  EXPECT_EQ(runner.Calls().size(), std::size(cases));
}

// Every request that would run a script is refused while the engine is
// off; the page gives the runner's reason, escaped.
TEST_F(Dispatch, AnInactiveRunnerAnswersScriptsWith503AndNeverTheirSource) {
  RecordingRunner runner(false);
  const std::string page = PhpUnavailablePage(RecordingRunner::kInactiveReason);
  EXPECT_NE(page.find("PHP is not available: &lt;engine&gt; &amp; &quot;off&quot;."),
            std::string::npos)
      << page;
  const struct {
    const char* method;
    const char* target;
  } cases[] = {{"GET", "/page.php"}, {"GET", "/UP.PHP"}, {"GET", "/phpidx/"},
               {"GET", "/page.php/extra"}, {"HEAD", "/page.php"}};
  for (const auto& c : cases) {
    RawResponse response = Send(c.method, c.target, &runner);
    EXPECT_EQ(response.status_line, "HTTP/1.1 503 Service Unavailable") << c.target;
    if (std::string(c.method) != "HEAD") {
      EXPECT_EQ(response.body, page) << c.target;
    }
  }
  EXPECT_TRUE(runner.Calls().empty());
  // What runs no script still serves.
  EXPECT_EQ(Send("GET", "/file.txt", &runner).body, "hello file");
  EXPECT_EQ(Send("GET", "/both/", &runner).body, "index html");
}

}  // namespace
}  // namespace larkspire::handler
