#pragma once
// A read-only INI file with the Windows private-profile reading rules:
// sections in file order, section and key names compared without regard to
// case, blanks around keys and values dropped, one pair of matching quotes
// around a value removed, ";" lines are comments, a UTF-8 byte-order mark and
// CR LF line ends accepted. Keys before the first section are ignored. When a
// section name occurs twice, lookups see only the first such section; within
// a section the first line of a key wins.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace larkspire::platform {

class IniFile {
 public:
  // The section names are returned as one block of this many bytes would
  // hold them: each name followed by a zero byte, one more zero at the end.
  static constexpr std::size_t kSectionBlockSize = 16384;
  // A value is read into a buffer of this many bytes, its zero included.
  static constexpr std::size_t kValueBufferSize = 2048;

  // Parses INI text.
  explicit IniFile(std::string_view text = {});
  // Reads a file; a missing or unreadable one reads as an empty file.
  static IniFile Load(const std::string& path);

  // Section names in file order, as many as fit in the section block (the
  // last one that does not fit whole is cut).
  std::vector<std::string> ReadSections() const;
  // The value of `key` in `section`, or `default_value` when the section or
  // the key is missing; cut to kValueBufferSize - 1 characters.
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view default_value) const;
  // The keys of `section` (its first occurrence) in file order, each once,
  // as ReadString would find them: the first line of a key (compared
  // without regard to case) counts. Empty when the section is missing.
  std::vector<std::string> ReadKeys(std::string_view section) const;

 private:
  struct Entry {
    std::string key;
    std::string value;
  };
  struct Section {
    std::string name;
    std::vector<Entry> entries;
  };

  void ParseLine(std::string_view line);
  const Section* FindSection(std::string_view name) const;

  std::vector<Section> sections_;
  bool in_section_ = false;  // parsing state: a section has been opened
};

}  // namespace larkspire::platform
