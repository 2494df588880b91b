#pragma once
// Content types by file extension.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace larkspire::http {

class MimeTypes {
 public:
  // The built-in list, with the system's associations laid over it:
  // /etc/mime.types, then ~/.mime.types.
  MimeTypes();
  // The built-in list with the given mime.types files laid over it, in order
  // (for tests). Files that cannot be read are skipped.
  explicit MimeTypes(const std::vector<std::string>& overlay_files);

  // The type for a file name's extension (from the last "." of its last
  // segment, lower-cased); "application/octet-stream" when unknown.
  std::string TypeOf(std::string_view file_name) const;

 private:
  void Build(const std::vector<std::string>& overlay_files);
  std::unordered_map<std::string, std::string> types_;  // ".ext" -> type
};

// The type of generated pages (listings, error pages): the file names in
// them are bytes, UTF-8 in practice, and the pages declare no charset.
inline constexpr std::string_view kGeneratedPageType = "text/html; charset=UTF-8";
// The type of a generated answer that is a message, not a page (the 500
// answer's error text).
inline constexpr std::string_view kPlainTextType = "text/plain; charset=UTF-8";

// A file's type as it is sent: a text/* type other than text/html, without
// a charset of its own, gets "; charset=UTF-8" appended; every other type
// (text/html declares its encoding inside the document) stays as it is.
std::string WithTextCharset(std::string type);

}  // namespace larkspire::http
