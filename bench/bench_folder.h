#pragma once
// A temporary folder for the benchmarks, removed with everything in it.

#include <string>

namespace larkspire::bench {

class BenchFolder {
 public:
  BenchFolder();
  ~BenchFolder();
  BenchFolder(const BenchFolder&) = delete;
  BenchFolder& operator=(const BenchFolder&) = delete;

  // The folder's path, without a trailing "/".
  const std::string& Path() const { return path_; }

  // Creates an empty file (and no folders) at `relative` inside the folder.
  void Touch(const std::string& relative) const;
  // Creates a file holding `bytes`.
  void Write(const std::string& relative, const std::string& bytes) const;
  void MakeFolder(const std::string& relative) const;

 private:
  std::string path_;
};

// The i-th of the listing names bench/run uses too: seven words in mixed
// case, a five-digit number and five extensions, all distinct for i below
// 100,000.
std::string ListingName(int i);

}  // namespace larkspire::bench
