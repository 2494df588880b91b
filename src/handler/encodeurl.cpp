#include "handler/encodeurl.h"

namespace larkspire::handler {

namespace {

bool needs_escape(unsigned char byte) {
  if (byte < 0x20 || byte >= 0x80) return true;
  switch (byte) {
    case '*': case '#': case '%': case '<': case '>': case '+':
    case ' ': case '[': case ']':
    // A "?" or ";" in a file name would end the path in the browser's eyes.
    case '?': case ';':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string encodeurl(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string result;
  result.reserve(text.size() + text.size() / 4);
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (needs_escape(byte)) {
      result += '%';
      result += kHex[byte >> 4];
      result += kHex[byte & 0x0F];
    } else {
      result += c;
    }
  }
  return result;
}

}  // namespace larkspire::handler
