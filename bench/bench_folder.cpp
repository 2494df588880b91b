/*
 * Gives benchmarks a uniquely named folder under the system's temporary directory, tied to the
 * object's lifetime, and predictable file names to fill it with. The constructor must succeed
 * before anything can be written, and files need their parent folder made first, since opening a
 * file creates no folders.
 */
#include "bench_folder.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace larkspire::bench {

BenchFolder::BenchFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "larkspire-bench-XXXXXX").string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated copy.
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("cannot create " + pattern);
  path_ = buffer.data();
}

BenchFolder::~BenchFolder() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void BenchFolder::Touch(const std::string& relative) const { Write(relative, {}); }

void BenchFolder::Write(const std::string& relative, const std::string& bytes) const {
  std::ofstream file(path_ + "/" + relative, std::ios::binary);
  file << bytes;
  if (!file) throw std::runtime_error("cannot write " + relative);
}

void BenchFolder::MakeFolder(const std::string& relative) const {
  std::filesystem::create_directories(path_ + "/" + relative);
}

std::string ListingName(int i) {
  static constexpr std::array<const char*, 7> kWords = {"alpha", "Beta", "gamma", "Delta",
                                                        "epsilon", "Zeta", "eta"};
  static constexpr std::array<const char*, 5> kExtensions = {"txt", "html", "php", "JPG",
                                                             "tar.gz"};
  char name[64];
  // 7919 shares no factor with 100000, so the numbers don't repeat for i below 100,000 and look
  // unordered: i = 8 gives "Beta-63352.JPG".
  std::snprintf(name, sizeof name, "%s-%05d.%s", kWords[static_cast<std::size_t>(i % 7)],
                (i * 7919) % 100000, kExtensions[static_cast<std::size_t>(i % 5)]);
  return name;
}

}  // namespace larkspire::bench
