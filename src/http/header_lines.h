#pragma once
// An ordered list of raw header lines ("Name: value").

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspire::http {

class HeaderLines {
 public:
  // The name of a line: the text before its first ":" (the whole line when
  // it has none). The value: the text after that ":", blanks trimmed.
  static std::string_view NameOf(std::string_view line);
  static std::string_view ValueOf(std::string_view line);
  // Whether a line may stand in a header block: a name of visible
  // characters before its colon, and neither CR nor LF nor NUL anywhere
  // (such a line would end the block, or the line, early).
  static bool IsWritable(std::string_view line);

  void Add(std::string line) { lines_.push_back(std::move(line)); }
  void Clear() { lines_.clear(); }
  std::size_t Count() const { return lines_.size(); }
  bool Empty() const { return lines_.empty(); }
  const std::string& operator[](std::size_t index) const { return lines_[index]; }
  void Delete(std::size_t index);

  // Position of the first line whose name equals `name` without regard to
  // case; none when no line has it.
  std::optional<std::size_t> IndexOfName(std::string_view name) const;
  // Value of the first line with that name; empty text when absent.
  std::string Values(std::string_view name) const;
  // The values of every line with that name, in order, joined with ", "
  // (with "; " for Cookie, whose pairs a comma does not separate); empty
  // text when absent.
  std::string Joined(std::string_view name) const;

  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

}  // namespace larkspire::http
