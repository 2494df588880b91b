// The engine's opcode cache under this program's server API, in a process
// of its own: a php.ini that leaves opcache's settings alone, and a site
// whose scripts the tests edit.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "php/engine.h"
#include "php/gateway.h"
#include "php/zygote.h"
#include "php_site.h"

namespace larkspire::php::testing {
namespace {

using larkspire::testing::RawResponse;
using larkspire::testing::ReadFile;
using larkspire::testing::SetModified;
using larkspire::testing::TempDir;

// The folder of the loaded engine library `name`, as the loader found it.
std::filesystem::path EngineFolder(const std::string& name) {
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return {};
  link_map* map = nullptr;
  std::filesystem::path folder;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr) {
    folder = std::filesystem::path(map->l_name).parent_path();
  }
  dlclose(handle);
  return folder;
}

constexpr bool SanitizedBuild() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

// Why opcache cannot load into the loaded engine here; none when it can,
// with the php.ini line that loads it, if one is needed. Debian's engine
// loads it from its conf.d (10-opcache.ini), the thread-safe one from its
// own folder, where `scripts/build-zts-php --full` puts it.
std::optional<std::string> WhyNoOpcache(const std::string& library, std::string& ini_line) {
  if (SanitizedBuild()) return "the sanitizer refuses the engine's RTLD_DEEPBIND loads";
  if (!Engine::Process().ThreadSafe()) {
    const char* scan_dir = std::getenv("PHP_INI_SCAN_DIR");
    if (scan_dir != nullptr && *scan_dir == '\0') {
      return "PHP_INI_SCAN_DIR is empty: Debian's conf.d, which loads opcache, is not read";
    }
    return std::nullopt;
  }
  const std::filesystem::path opcache = EngineFolder(library) / "opcache.so";
  if (!std::filesystem::exists(opcache)) {
    return "no opcache.so beside the thread-safe engine (" + opcache.string() +
           "): scripts/build-zts-php --full builds one";
  }
  ini_line = "zend_extension=" + opcache.string() + "\n";
  return std::nullopt;
}

struct Opcache {
  TempDir folder;
  std::optional<std::string> why_not;
  std::unique_ptr<Gateway> runner;
  std::unique_ptr<PhpSite> site;

  std::filesystem::path SiteRoot() const { return folder.Path() / "site"; }
};

std::unique_ptr<Opcache> opcache;

class OpcacheEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    opcache = std::make_unique<Opcache>();
    opcache->runner = std::make_unique<Gateway>(kTestServerSoftware);
    // As the program runs them: Debian's engine in worker processes, which
    // share the cache the engine's start made.
    opcache->runner->UseZygote(Zygote::Fork());
    // Loaded first, to find its folder.
    if (!Engine::Process().LoadLibrary(opcache->runner->library_name)) {
      opcache->why_not = "no engine library";
      return;
    }
    std::string opcache_line;
    opcache->why_not = WhyNoOpcache(opcache->runner->library_name, opcache_line);
    if (opcache->why_not) return;
    opcache->runner->ini_path =
        opcache->folder
            .Write("php.ini",
                   "; opcache's own settings are left alone.\n"
                   "display_errors = Off\nlog_errors = Off\nmax_execution_time = 30\n" +
                       opcache_line)
            .string();
    // Older than two seconds, or opcache would not cache it yet.
    SetModified(opcache->folder.Write("site/opcache.php", ReadFile(SiteDir() / "opcache.php")),
                std::chrono::duration_cast<std::chrono::seconds>(
                    (std::chrono::system_clock::now() - std::chrono::minutes(1)).time_since_epoch())
                    .count());
    opcache->folder.Write("site/info.php", "<?php phpinfo(INFO_GENERAL | INFO_MODULES);");
    opcache->runner->Start();
    opcache->site = std::make_unique<PhpSite>(opcache->SiteRoot().string(), opcache->runner.get());
  }
  // The exit order: listener first, then the engine.
  void TearDown() override {
    if (opcache->site) opcache->site->Stop();
    opcache->site.reset();
    opcache->runner.reset();
    opcache.reset();
  }
};

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(std::make_unique<OpcacheEnvironment>().release());

std::string Body(const std::string& target) {
  RawResponse r = Get(opcache->site->Port(), target);
  EXPECT_EQ(r.status_code, 200) << r.raw;
  return r.body;
}

// The opcache.php report, by name; with `cached`, whether that file of the
// site is in the cache.
std::map<std::string, std::string> Report(const std::string& cached = "") {
  return NameValueLines(Body("/opcache.php?cached=" + cached));
}

// Writes a file of the site, last modified `age` ago.
void WriteAged(const std::string& name, const std::string& content, std::chrono::seconds age) {
  const std::filesystem::path path = opcache->folder.Write("site/" + name, content);
  const auto when = std::chrono::system_clock::now() - age;
  SetModified(path,
              std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count());
}

class PhpOpcache : public ::testing::Test {
 protected:
  void SetUp() override {
    if (opcache->why_not) GTEST_SKIP() << *opcache->why_not;
    ASSERT_TRUE(opcache->runner->Active());
  }
};

TEST_F(PhpOpcache, CachesWhileScriptsSeeTheModulesOwnName) {
  std::map<std::string, std::string> report = Report();
  EXPECT_EQ(report["status"], "array");
  EXPECT_EQ(report["enabled"], "yes");
  EXPECT_EQ(report["sapi"], "php4Indy");
  EXPECT_EQ(report["constant"], "php4Indy");
  EXPECT_EQ(Report("opcache.php")["cached"], "yes");

  const std::string info = Body("/info.php");
  EXPECT_NE(info.find("Server API </td><td class=\"v\">PHP for Indy "), std::string::npos);
  EXPECT_NE(info.find("Opcode Caching </td><td class=\"v\">Up and Running "), std::string::npos);
}

// The watch on the cached scripts holds: opcache checks no file's time.
TEST_F(PhpOpcache, DevelopmentDefaultsApplyWherePhpIniIsSilent) {
  std::map<std::string, std::string> report = Report();
  EXPECT_EQ(report["validate_timestamps"], "0");
  EXPECT_EQ(report["revalidate_freq"], "0");
  EXPECT_EQ(opcache->runner->Summary().find("checking each file"), std::string::npos)
      << opcache->runner->Summary();
}

// A cached file that is edited, the script itself or one it includes, is
// served as edited at the very next request, however soon after the last.
// Edited now (opcache then leaves it uncached for two seconds) or given an
// older time (cached at once).
TEST_F(PhpOpcache, AnEditedFileIsServedAtTheNextRequest) {
  struct Case {
    const char* label;
    bool edit_script;  // else the included file
    std::chrono::seconds edit_age;
  };
  const Case cases[] = {
      {"script edited now", true, std::chrono::seconds(0)},
      {"script given an older time", true, std::chrono::seconds(30)},
      {"included file edited now", false, std::chrono::seconds(0)},
      {"included file given an older time", false, std::chrono::seconds(30)},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string n = std::to_string(++number);
    const std::string script = "edited" + n + ".php";
    const std::string part = "part" + n + ".php";
    const std::string include = "include __DIR__ . '/" + part + "'";
    const std::chrono::seconds old_age(60);
    WriteAged(script, "<?php echo 'first:', " + include + ";", old_age);
    WriteAged(part, "<?php return 'first';", old_age);
    ASSERT_EQ(Body("/" + script), "first:first");
    ASSERT_EQ(Report(c.edit_script ? script : part)["cached"], "yes");

    if (c.edit_script) {
      WriteAged(script, "<?php echo 'second:', " + include + ";", c.edit_age);
    } else {
      WriteAged(part, "<?php return 'second';", c.edit_age);
    }
    const std::string edited = c.edit_script ? "second:first" : "first:second";
    EXPECT_EQ(Body("/" + script), edited);
    EXPECT_EQ(Body("/" + script), edited);
  }
}

// A framework's layout: the root is its public/ folder (here site/), its
// code beside it (src/, vendor/). Each change there to a cached script
// shows at the very next request: an edit, a new file, a deleted one, a
// renamed folder (and renamed back).
TEST_F(PhpOpcache, ChangesBesideTheRootShowAtTheNextRequest) {
  const std::filesystem::path beside = opcache->folder.Path();
  const std::chrono::seconds old_age(60);
  const auto write = [&](const std::string& relative, const std::string& content) {
    const std::filesystem::path path = opcache->folder.Write(relative, content);
    const auto when = std::chrono::system_clock::now() - old_age;
    SetModified(path,
                std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count());
  };
  struct Case {
    const char* label;
    const char* included;  // under src<N>/, what the script includes
    bool exists_before;
    std::function<void(const std::filesystem::path& src)> change;
    const char* after;
  };
  const Case cases[] = {
      {"an edited file", "lib/part.php", true,
       [&](const std::filesystem::path& src) {
         write((src / "lib/part.php").lexically_relative(beside).string(), "<?php return 'two';");
       },
       "two"},
      {"a new file", "lib/new.php", false,
       [&](const std::filesystem::path& src) {
         write((src / "lib/new.php").lexically_relative(beside).string(), "<?php return 'new';");
       },
       "new"},
      {"a deleted file", "lib/part.php", true,
       [](const std::filesystem::path& src) { std::filesystem::remove(src / "lib/part.php"); },
       "none"},
      {"a renamed folder", "lib/part.php", true,
       [](const std::filesystem::path& src) { std::filesystem::rename(src / "lib", src / "lib2"); },
       "none"},
      {"a folder renamed and back", "lib/part.php", true,
       [](const std::filesystem::path& src) {
         std::filesystem::rename(src / "lib", src / "lib2");
         std::filesystem::rename(src / "lib2", src / "lib");
         std::filesystem::rename(src / "lib/part.php", src / "lib/old.php");
       },
       "none"},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string n = std::to_string(++number);
    const std::filesystem::path src = beside / ("src" + n);
    write("src" + n + "/lib/part.php", "<?php return 'one';");
    write("src" + n + "/lib/other.php", "<?php return 'other';");
    const std::string script = "beside" + n + ".php";
    write("site/" + script, "<?php $f = dirname(__DIR__) . '/src" + n + "/" + c.included +
                                "';\necho (@include $f) ?: 'none',"
                                " opcache_is_script_cached($f) ? ' cached' : '', ' ',"
                                " include dirname(__DIR__) . '/src" +
                                n + "/lib/other.php';");
    ASSERT_EQ(Body("/" + script), c.exists_before ? "one cached other" : "none other");
    c.change(src);
    // The first word: the included file's answer. Twice: the change stays.
    for (int round = 0; round < 2; ++round) {
      const std::string after = Body("/" + script);
      EXPECT_EQ(after.substr(0, after.find(' ')), c.after) << "request " << round;
    }
  }
}

// Clients at once, on engine threads at once where the engine has several,
// all from the cache, while one included file is replaced again and
// again: each answer is whole, and no client sees a version older than
// one it has seen.
TEST_F(PhpOpcache, ClientsAtOnceShareTheCacheWhileAFileChanges) {
  constexpr int kParts = 10;
  constexpr int kClients = 8;
  constexpr int kRequestsAfter = 5;
  constexpr int kVersions = 20;
  std::string script = "<?php\n";
  for (int part = 0; part < kParts; ++part) {
    const std::string name = "shared_part" + std::to_string(part) + ".php";
    WriteAged(name, "<?php return 'p" + std::to_string(part) + "';", std::chrono::seconds(60));
    script += "echo include __DIR__ . '/" + name + "', ' ';\n";
  }
  const auto write_version = [](int version) {
    // Replaced whole, as an editor saves: a request never reads half a file.
    const std::string text = "<?php return 'v" + std::to_string(version) + "';";
    const std::filesystem::path fresh = opcache->folder.Write("site/shared_version.new", text);
    std::filesystem::rename(fresh, opcache->SiteRoot() / "shared_version.php");
  };
  write_version(0);
  SetModified(opcache->SiteRoot() / "shared_version.php",
              std::chrono::duration_cast<std::chrono::seconds>(
                  (std::chrono::system_clock::now() - std::chrono::minutes(1)).time_since_epoch())
                  .count());
  WriteAged("shared.php", script + "echo include __DIR__ . '/shared_version.php', ' ', $_GET['n'];",
            std::chrono::seconds(60));
  ASSERT_EQ(Report("shared_part0.php")["cached"], "no");
  ASSERT_NE(Body("/shared.php?n=x").find("p9 v0 x"), std::string::npos);
  ASSERT_EQ(Report("shared_part0.php")["cached"], "yes");

  std::string prefix;
  for (int part = 0; part < kParts; ++part) prefix += "p" + std::to_string(part) + " ";
  std::vector<std::string> failures(kClients);
  std::vector<int> last_seen(kClients, -1);
  std::atomic<bool> all_written{false};
  std::vector<std::thread> clients;
  for (int client = 0; client < kClients; ++client) {
    clients.emplace_back([client, &prefix, &failures, &last_seen, &all_written] {
      int newest = 0;
      // Until every version is written, and a few requests more.
      for (int request = 0, after = 0; after < kRequestsAfter && failures[client].empty();
           ++request) {
        if (all_written) ++after;
        const std::string n = std::to_string(client) + "." + std::to_string(request);
        RawResponse r = Get(opcache->site->Port(), "/shared.php?n=" + n);
        int version = -1;
        const std::string tail = " " + n;
        if (r.status_code == 200 && r.body.starts_with(prefix + "v") && r.body.ends_with(tail)) {
          version = std::atoi(r.body.substr(prefix.size() + 1).c_str());
        }
        if (version < newest) failures[client] = "after v" + std::to_string(newest) + ": " + r.raw;
        newest = std::max(newest, version);
      }
      last_seen[client] = newest;
    });
  }
  for (int version = 1; version <= kVersions; ++version) {
    write_version(version);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  all_written = true;
  for (std::thread& t : clients) t.join();
  for (int client = 0; client < kClients; ++client) {
    EXPECT_EQ(failures[client], "") << "client " << client;
    EXPECT_EQ(last_seen[client], kVersions) << "client " << client;
  }
}

}  // namespace
}  // namespace larkspire::php::testing
