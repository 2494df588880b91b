#pragma once
// The Range header of a request for one file (RFC 9110 §14.1, §14.2).

#include <cstdint>
#include <string>
#include <string_view>

namespace larkspire::http {

// What a Range header asks of a file of a known size.
struct RangeChoice {
  enum class Kind {
    kWhole,          // no usable Range: the whole file, 200
    kPart,           // one satisfiable range: 206
    kUnsatisfiable,  // one range that starts past the end: 416
  };
  Kind kind = Kind::kWhole;
  std::uint64_t first = 0;   // Part: offset of the first byte sent
  std::uint64_t length = 0;  // Part: bytes sent from there (at least 1)

  // "bytes <first>-<last>/<size>" for a part, "bytes */<size>" otherwise.
  std::string ContentRange(std::uint64_t size) const;
};

// Reads `range_header` ("bytes=a-b", "bytes=a-" or "bytes=-n") against a
// file of `size` bytes. A part's end is clipped to the file. Whole for an
// empty header, a unit other than bytes (in any case), text that is not a
// range set, a range whose last byte comes before its first, and several
// ranges (the RFC lets a server send the whole file instead). A suffix of an
// empty file is the whole (empty) file.
RangeChoice ChooseRange(std::string_view range_header, std::uint64_t size);

}  // namespace larkspire::http
