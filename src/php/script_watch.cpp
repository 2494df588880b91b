#include "php/script_watch.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "php/engine.h"
#include "php/engine_binding.h"
#include "php/persistent_string.h"
#include "platform/error_output.h"
#include "platform/error_text.h"
#include "platform/mutex.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace larkspire::php {

namespace {

using platform::EqualsIgnoringCase;

constexpr std::string_view kValidateTimestamps = "opcache.validate_timestamps";
constexpr std::string_view kRevalidateFreq = "opcache.revalidate_freq";

// What a watched folder reports: a file in it written, replaced, made or
// removed, a folder in it renamed or removed, or the folder itself.
constexpr std::uint32_t kWatchedEvents = IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_CREATE |
                                         IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                         IN_MOVE_SELF | IN_ONLYDIR;

// A string of the engine's layout in memory of ours, marked interned, so
// that the engine neither counts references to it nor frees it.
class OwnString {
 public:
  explicit OwnString(std::string_view text)
      : storage_((_ZSTR_STRUCT_SIZE(text.size()) + sizeof(std::uint64_t) - 1) /
                 sizeof(std::uint64_t)) {
    zend_string* string = Get();
    GC_SET_REFCOUNT(string, 1);
    GC_TYPE_INFO(string) = GC_STRING | ((IS_STR_INTERNED | IS_STR_PERSISTENT) << GC_FLAGS_SHIFT);
    ZSTR_H(string) = 0;
    ZSTR_LEN(string) = text.size();
    std::memcpy(ZSTR_VAL(string), text.data(), text.size());
    ZSTR_VAL(string)[text.size()] = '\0';
  }
  zend_string* Get() { return reinterpret_cast<zend_string*>(storage_.data()); }

 private:
  std::vector<std::uint64_t> storage_;
};

// File systems whose changes made elsewhere inotify does not see.
bool OnNetworkFileSystem(const std::string& folder) {
  struct statfs about {};
  if (::statfs(folder.c_str(), &about) != 0) return false;
  switch (static_cast<std::uint32_t>(about.f_type)) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case 0xFF534D42u:  // CIFS
    case 0xFE534D42u:  // SMB2
    case 0x65735546u:  // FUSE (sshfs and the like)
    case V9FS_MAGIC:
    case AFS_SUPER_MAGIC:
    case CODA_SUPER_MAGIC:
    case 0x00C36400u:  // Ceph
    case 0x47504653u:  // GPFS
    case 0x0BD00BD0u:  // Lustre
      return true;
    default: return false;
  }
}

// Calls the opcode cache's own function `name` with `params` in the
// running request; its result goes to `result` when given (the caller
// frees it), else it is a bool, which holds nothing to free.
void CallOpcache(const EngineEntryPoints& e, std::string_view name, zval* params,
                 std::uint32_t count, zval* result_out = nullptr) {
  OwnString function(name);
  zend_fcall_info call{};
  call.size = sizeof call;
  ZVAL_STR(&call.function_name, function.Get());
  zval result;
  ZVAL_UNDEF(&result);
  call.retval = &result;
  call.params = params;
  call.param_count = count;
  e.zend_call_function(&call, nullptr);
  if (result_out != nullptr) ZVAL_COPY_VALUE(result_out, &result);
}

// The watch's lock, shared by the processes of one zygote: a robust one,
// so that a worker that dies holding it does not leave it held.
class SharedLock {
 public:
  explicit SharedLock(pthread_mutex_t& mutex) : mutex_(mutex) {
    if (::pthread_mutex_lock(&mutex_) == EOWNERDEAD) ::pthread_mutex_consistent(&mutex_);
  }
  ~SharedLock() { ::pthread_mutex_unlock(&mutex_); }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

 private:
  pthread_mutex_t& mutex_;
};

// The journal's record of one watch: its descriptor, the length of its
// folder's path, the path.
struct JournalHead {
  std::int32_t watch;
  std::uint32_t length;
};

struct StringHash {
  // NOLINTNEXTLINE(readability-identifier-naming): the standard library's name
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

}  // namespace

// The page the processes of one zygote share (made before the workers
// fork). `lock` guards reading the events, adding watches and the
// journal; the atomics are read without it.
struct ScriptWatch::Shared {
  pthread_mutex_t lock;
  std::atomic<bool> failed{false};
  // Set with `failed`: the scripts cached until then have no time of
  // their own (opcache records it only while it checks times), so the
  // next request invalidates them all.
  std::atomic<bool> reset_owed{false};
  std::atomic<std::uint64_t> journal_size{0};
  // Counts the resets: each process then forgets which folders it has
  // watched, as a renamed folder keeps its watch under another name.
  std::atomic<std::uint64_t> resets{0};
};

// This process's part.
struct ScriptWatch::Local {
  platform::UniqueFd events;   // the inotify instance, shared by the workers
  platform::UniqueFd journal;  // which watch is which folder, shared too
  // Guards the fields below among the threads of one process (the
  // thread-safe engine's); taken after the shared lock, never before it.
  platform::SharedMutex mutex;
  std::unordered_set<std::string, StringHash, std::equal_to<>> folders GUARDED_BY(mutex);
  std::unordered_map<int, std::string> folder_of GUARDED_BY(mutex);
  std::uint64_t journal_read GUARDED_BY(mutex) = 0;
  std::uint64_t resets_seen GUARDED_BY(mutex) = 0;

  // Reads what the journal gained up to `size` into folder_of.
  void CatchUp(std::uint64_t size) REQUIRES(mutex) {
    while (journal_read + sizeof(JournalHead) <= size) {
      JournalHead head{};
      if (::pread(journal.Get(), &head, sizeof head, static_cast<off_t>(journal_read)) !=
          sizeof head) {
        return;
      }
      std::string folder(head.length, '\0');
      if (::pread(journal.Get(), folder.data(), folder.size(),
                  static_cast<off_t>(journal_read + sizeof head)) !=
          static_cast<ssize_t>(folder.size())) {
        return;
      }
      journal_read += sizeof head + head.length;
      folder_of[head.watch] = std::move(folder);
    }
  }
};

ScriptWatch::ScriptWatch(const EngineEntryPoints& e, HashTable* configuration)
    : e_(e), shared_(nullptr, [](Shared* shared) {
        if (shared == nullptr) return;
        ::pthread_mutex_destroy(&shared->lock);
        std::destroy_at(shared);
        ::munmap(shared, sizeof(Shared));
      }) {
  if (e.cfg_get_entry == nullptr || e.zend_hash_str_update == nullptr || configuration == nullptr) {
    return;
  }
  // php.ini's, or the start-up settings': opcache takes them as they are.
  if (e.cfg_get_entry(kValidateTimestamps.data(), kValidateTimestamps.size()) != nullptr ||
      e.cfg_get_entry(kRevalidateFreq.data(), kRevalidateFreq.size()) != nullptr) {
    return;
  }
  // Turned off: nothing is cached, nothing to watch.
  constexpr std::string_view kEnable = "opcache.enable";
  if (const zval* enable = e.cfg_get_entry(kEnable.data(), kEnable.size());
      enable != nullptr && Z_TYPE_P(enable) == IS_STRING) {
    const std::string_view value(Z_STRVAL_P(enable), Z_STRLEN_P(enable));
    if (value.empty() || value == "0" || EqualsIgnoringCase(value, "off") ||
        EqualsIgnoringCase(value, "false") || EqualsIgnoringCase(value, "no")) {
      return;
    }
  }
  used_ = true;
  // The check at each request, unless the watch is made below.
  SetConfigurationDefault(configuration, kRevalidateFreq, "0");
  const char* variable = std::getenv(kScriptWatchVariable);
  if (variable != nullptr && std::string_view(variable) == "off") {
    start_fallback_ = std::string(kScriptWatchVariable) + "=off";
  } else if (e.zend_compile_file == nullptr || e.zend_call_function == nullptr ||
             e.zend_hash_str_find == nullptr || e.zval_ptr_dtor == nullptr) {
    start_fallback_ = "the engine lacks what the watch uses";
  }
  auto local = std::make_unique<Local>();
  if (start_fallback_.empty()) {
    local->events.Reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!local->events)
      start_fallback_ = "no inotify instance: " + platform::SystemErrorText(errno);
  }
  if (start_fallback_.empty()) {
    local->journal.Reset(::memfd_create("larkspire-script-watch", MFD_CLOEXEC));
    void* page =
        ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (!local->journal || page == MAP_FAILED) {
      start_fallback_ = "no memory to share: " + platform::SystemErrorText(errno);
      if (page != MAP_FAILED) ::munmap(page, sizeof(Shared));
    } else {
      shared_.reset(std::construct_at(static_cast<Shared*>(page)));
      pthread_mutexattr_t attributes;
      ::pthread_mutexattr_init(&attributes);
      ::pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
      ::pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
      ::pthread_mutex_init(&shared_->lock, &attributes);
      ::pthread_mutexattr_destroy(&attributes);
    }
  }
  if (!start_fallback_.empty()) {
    SetConfigurationDefault(configuration, kValidateTimestamps, "1");
    return;
  }
  local_ = std::move(local);
  SetConfigurationDefault(configuration, kValidateTimestamps, "0");
}

ScriptWatch::~ScriptWatch() { Unhook(); }

void ScriptWatch::Hook() {
  // Without opcache loaded there is no cache to keep, and nothing to say.
  if (e_.zend_get_extension == nullptr || e_.zend_get_extension("Zend OPcache") == nullptr) {
    used_ = false;
    local_.reset();
    shared_.reset();
    return;
  }
  if (!local_ || previous_compile_ != nullptr) return;
  previous_compile_ = *e_.zend_compile_file;
  *e_.zend_compile_file = Compile;
}

void ScriptWatch::Unhook() {
  if (previous_compile_ == nullptr) return;
  // Opcache's shutdown may have put the engine's own back already.
  if (*e_.zend_compile_file == Compile) *e_.zend_compile_file = previous_compile_;
  previous_compile_ = nullptr;
}

std::string ScriptWatch::FallbackReason() const {
  if (!used_) return {};
  if (!start_fallback_.empty()) return start_fallback_;
  if (shared_ && shared_->failed.load()) return "the watch failed";
  return {};
}

bool ScriptWatch::OwnedByRequest(std::string_view request_lines) const {
  return !request_lines.empty() && (request_lines.find(kValidateTimestamps) != std::string::npos ||
                                    request_lines.find(kRevalidateFreq) != std::string::npos);
}

void ScriptWatch::BeforeRequest(std::string_view request_lines) {
  if (!local_) return;
  if (!shared_->failed.load(std::memory_order_acquire) && !OwnedByRequest(request_lines)) return;
  // The check at each request, for this request; the request's own
  // settings, applied after these, win.
  static OwnString validate(kValidateTimestamps);
  static OwnString frequency(kRevalidateFreq);
  e_.zend_alter_ini_entry_chars(validate.Get(), "1", 1, ZEND_INI_PERDIR, ZEND_INI_STAGE_ACTIVATE);
  e_.zend_alter_ini_entry_chars(frequency.Get(), "0", 1, ZEND_INI_PERDIR, ZEND_INI_STAGE_ACTIVATE);
}

void ScriptWatch::BeforeScript(std::string_view request_lines) {
  if (!local_) return;
  if (shared_->failed.load(std::memory_order_acquire)) {
    if (shared_->reset_owed.exchange(false)) {
      SharedLock lock(shared_->lock);
      Reset();
    }
    return;
  }
  if (OwnedByRequest(request_lines)) return;
  SharedLock lock(shared_->lock);
  std::vector<std::string> changed;
  bool reset = false;
  {
    platform::WriterMutexLock local(local_->mutex);
    if (local_->resets_seen != shared_->resets.load()) {
      local_->folders.clear();
      local_->resets_seen = shared_->resets.load();
    }
    alignas(inotify_event) char buffer[16 * 1024];
    while (true) {
      const ssize_t got = ::read(local_->events.Get(), buffer, sizeof buffer);
      if (got <= 0) break;
      for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(got);) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += sizeof(inotify_event) + event->len;
        if ((event->mask & IN_Q_OVERFLOW) != 0) {
          reset = true;
          continue;
        }
        if ((event->mask & IN_IGNORED) != 0) {
          const auto folder = local_->folder_of.find(event->wd);
          if (folder != local_->folder_of.end()) {
            local_->folders.erase(folder->second);
            local_->folder_of.erase(folder);
          }
          continue;
        }
        // A folder itself gone or renamed, or one inside a watched one:
        // the scripts under it are cached under names that no longer
        // lead to them.
        if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0 ||
            ((event->mask & IN_ISDIR) != 0 &&
             (event->mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE)) != 0)) {
          reset = true;
          continue;
        }
        if (event->len == 0 || (event->mask & IN_ISDIR) != 0) continue;
        if (!local_->folder_of.contains(event->wd)) local_->CatchUp(shared_->journal_size.load());
        const auto folder = local_->folder_of.find(event->wd);
        if (folder == local_->folder_of.end()) {
          reset = true;  // a watch no process has told of
          continue;
        }
        changed.push_back(folder->second + "/" + event->name);
      }
    }
  }
  if (reset) return Reset();
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  for (const auto& path : changed) Invalidate(path);
}

void ScriptWatch::Invalidate(const std::string& path) {
  OwnString script(path);
  zval params[2];
  ZVAL_STR(&params[0], script.Get());
  ZVAL_TRUE(&params[1]);  // whatever its time says
  CallOpcache(e_, "opcache_invalidate", params, 2);
}

void ScriptWatch::Reset() {
  // opcache_reset takes effect from the next request on: the request
  // starting now finds every cached script invalidated first.
  zval full;
  ZVAL_TRUE(&full);
  zval status;
  ZVAL_UNDEF(&status);
  CallOpcache(e_, "opcache_get_status", &full, 1, &status);
  if (Z_TYPE(status) == IS_ARRAY) {
    zval* scripts = e_.zend_hash_str_find(Z_ARRVAL(status), "scripts", sizeof "scripts" - 1);
    if (scripts != nullptr && Z_TYPE_P(scripts) == IS_ARRAY) {
      zend_string* path = nullptr;
      ZEND_HASH_FOREACH_STR_KEY(Z_ARRVAL_P(scripts), path) {
        if (path == nullptr) continue;
        zval params[2];
        ZVAL_STR(&params[0], path);
        ZVAL_TRUE(&params[1]);
        CallOpcache(e_, "opcache_invalidate", params, 2);
      }
      ZEND_HASH_FOREACH_END();
    }
  }
  e_.zval_ptr_dtor(&status);
  CallOpcache(e_, "opcache_reset", nullptr, 0);
  shared_->resets.fetch_add(1);
}

void ScriptWatch::Fail(const std::string& reason) {
  if (shared_->failed.exchange(true)) return;
  shared_->reset_owed = true;
  platform::WriteErrorLine("larkspire: PHP: " + reason +
                           "; edited scripts are found by checking each file at each request from "
                           "now on (opcache.revalidate_freq=0)");
}

zend_op_array* ScriptWatch::Compile(zend_file_handle* file_handle, int type) noexcept {
  ScriptWatch* watch = Engine::Process().script_watch_.get();
  zend_op_array* op_array = watch->previous_compile_(file_handle, type);
  if (op_array == nullptr) return op_array;
  // The path it was opened by: a script cached was compiled from it here
  // or in another process of this cache, which watches its folder.
  const zend_string* path =
      file_handle->opened_path != nullptr ? file_handle->opened_path : file_handle->filename;
  if (path == nullptr || ZSTR_LEN(path) == 0 || ZSTR_VAL(path)[0] != '/') return op_array;
  try {
    watch->Noted(ZSTR_VAL(path), ZSTR_LEN(path));
  } catch (...) {
    // No memory: the folder is looked at again with the next file of it.
  }
  return op_array;
}

void ScriptWatch::Noted(const char* path, std::size_t length) {
  if (shared_->failed.load(std::memory_order_relaxed)) return;
  std::string_view file(path, length);
  const std::string_view folder_view = file.substr(0, std::max<std::size_t>(file.rfind('/'), 1));
  {
    platform::ReaderMutexLock local(local_->mutex);
    if (local_->folders.find(folder_view) != local_->folders.end()) return;
  }
  const std::string folder(folder_view);
  if (OnNetworkFileSystem(folder)) {
    return Fail(folder + " is on a network file system, whose changes inotify does not see");
  }
  SharedLock lock(shared_->lock);
  const int watch = ::inotify_add_watch(local_->events.Get(), folder.c_str(), kWatchedEvents);
  if (watch < 0) {
    const int error = errno;
    if (error == ENOENT) return;  // gone meanwhile: nothing of it is cached
    return Fail("cannot watch " + folder + " (" + platform::SystemErrorText(error) +
                (error == ENOSPC ? ", the limit fs.inotify.max_user_watches" : "") + ")");
  }
  platform::WriterMutexLock local(local_->mutex);
  local_->CatchUp(shared_->journal_size.load());
  const auto known = local_->folder_of.find(watch);
  if (known == local_->folder_of.end() || known->second != folder) {
    const JournalHead head{watch, static_cast<std::uint32_t>(folder.size())};
    std::string record(reinterpret_cast<const char*>(&head), sizeof head);
    record += folder;
    const auto at = static_cast<off_t>(shared_->journal_size.load());
    if (::pwrite(local_->journal.Get(), record.data(), record.size(), at) !=
        static_cast<ssize_t>(record.size())) {
      const int error = errno;
      return Fail("cannot note the watch of " + folder + " (" + platform::SystemErrorText(error) +
                  ")");
    }
    shared_->journal_size.store(at + record.size());
    local_->journal_read = at + record.size();
    local_->folder_of[watch] = folder;
  }
  local_->folders.insert(folder);
}

}  // namespace larkspire::php
