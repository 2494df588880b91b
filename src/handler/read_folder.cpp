#include "handler/read_folder.h"

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "handler/sort_entries.h"
#include "platform/error_text.h"
#include "platform/file_error.h"

namespace larkspire::handler {

namespace {

struct CloseDir {
  void operator()(DIR* folder) const { ::closedir(folder); }
};

platform::FileError FolderError(const std::string& folder, int error_number) {
  return platform::FileError(
      "Cannot read folder \"" + folder + "\". " + platform::SystemErrorText(error_number),
      error_number);
}

bool IsDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

void ReadFolder(const std::string& folder, std::vector<ListingEntry>& list,
                SortKeyCache* sort_keys) {
  list.clear();
  std::unique_ptr<DIR, CloseDir> handle(::opendir(folder.c_str()));
  if (!handle) {
    // A folder this user may not read is not an empty one.
    if (errno == EACCES || errno == EPERM) throw FolderError(folder, errno);
    return;
  }
  int folder_fd = ::dirfd(handle.get());
  // Entries of a folder often share their modification time: the local
  // time of the last one is reused.
  std::optional<std::int64_t> last_seconds;
  platform::LocalFileTime last_time{};
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(handle.get());
    if (entry == nullptr) {
      if (errno != 0) throw FolderError(folder, errno);
      break;
    }
    if (IsDotOrDotDot(entry->d_name)) continue;
    // One stat per entry, following links; gone meanwhile: not listed.
    platform::FileInfo info = platform::FileInfoAt(folder_fd, entry->d_name);
    if (info.kind == platform::EntryKind::kMissing) continue;
    ListingEntry item;
    item.name = entry->d_name;
    if (info.IsFolder()) item.name += '/';
    if (last_seconds != info.modified) {
      last_time = platform::LocalFileTimeOf(info.modified);
      last_seconds = info.modified;
    }
    item.modified = last_time;
    item.size = info.size;
    list.push_back(std::move(item));
  }
  if (sort_keys != nullptr) {
    SortEntries(list, *sort_keys);
  } else {
    SortEntries(list);
  }
}

}  // namespace larkspire::handler
