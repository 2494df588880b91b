// The Set-Cookie parser: any text gives a cookie, and the text that cookie
// writes reads back as the same cookie.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "http/cookies.h"

namespace {

// Attributes are compared by position, so a changed order counts as a difference; testing the
// sizes first keeps b.Attributes[i] in range.
bool same(const larkspire::http::TIdCookie& a, const larkspire::http::TIdCookie& b) {
  if (a.Name != b.Name || a.Value != b.Value || a.Attributes.size() != b.Attributes.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.Attributes.size(); ++i) {
    const auto& x = a.Attributes[i];
    const auto& y = b.Attributes[i];
    // HasValue needs its own test: two attributes with equal, empty Value texts can still differ
    // in it.
    if (x.Name != y.Name || x.Value != y.Value || x.HasValue != y.HasValue) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using larkspire::http::TIdCookie;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  TIdCookie cookie = TIdCookie::FromSetCookieText(text);
  // Parses what the first cookie wrote, not the input, so spelling lost in the first parse is no
  // failure.
  TIdCookie again = TIdCookie::FromSetCookieText(cookie.SetCookieText());
  FUZZ_CHECK(same(cookie, again));
  for (const auto& attribute : cookie.Attributes) {
    FUZZ_CHECK(!attribute.Name.empty() || attribute.HasValue);
    // Only the length is checked, so with repeated names either one's value passes.
    FUZZ_CHECK(cookie.Attribute(attribute.Name).size() <= text.size());
  }
  return 0;
}
