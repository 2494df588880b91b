// The Internet-date reader: any text either reads as no date or as a moment
// that, written as RFC 1123 and read again, is the same moment.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "http/dates.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  larkspire::http::OptionalTime moment = larkspire::http::ParseInternetDate(text);
  if (!moment) return 0;
  std::string written = larkspire::http::FormatRfc1123Date(*moment);
  larkspire::http::OptionalTime again = larkspire::http::ParseInternetDate(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *moment);
  return 0;
}
