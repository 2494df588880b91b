#include "handler/encode_url_path.h"

namespace larkspire::handler {

namespace {

bool NeedsEscape(unsigned char byte) {
  if (byte < 0x20 || byte >= 0x80) return true;
  switch (byte) {
    case '*':
    case '#':
    case '%':
    case '<':
    case '>':
    case '+':
    case ' ':
    case '[':
    case ']':
    // A "?" or ";" in a file name would end the path in the browser's eyes.
    case '?':
    case ';':
    // Browsers read a "\\" in a path as "/".
    case '\\': return true;
    default: return false;
  }
}

}  // namespace

std::string EncodeUrlPath(std::string_view text) {
  std::string result;
  result.reserve(text.size() + text.size() / 4);
  AppendEncodedUrlPath(result, text);
  return result;
}

void AppendEncodedUrlPath(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::size_t run = 0;  // start of the bytes copied unchanged
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (!NeedsEscape(byte)) continue;
    out.append(text, run, i - run);
    const char escaped[3] = {'%', kHex[byte >> 4], kHex[byte & 0x0F]};
    out.append(escaped, 3);
    run = i + 1;
  }
  out.append(text, run, text.size() - run);
}

}  // namespace larkspire::handler
