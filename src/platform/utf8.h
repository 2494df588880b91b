#pragma once
// Reading 8-bit names that are UTF-8 where they can be.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace larkspire::platform {

// Length of the well-formed UTF-8 sequence at the start of `text` (1 to 4),
// with its code point; 0 when the first byte does not begin one (overlong
// forms, surrogates and values above U+10FFFF are not well-formed).
std::size_t Utf8Sequence(std::string_view text, char32_t& code_point);

// Calls `visit(code_point)` once per character: a well-formed UTF-8
// sequence gives its code point, any other byte gives itself (as Latin-1).
template <typename Visit>
void ForEachCharacter(std::string_view text, Visit&& visit) {
  while (!text.empty()) {
    char32_t code_point = 0;
    std::size_t length = Utf8Sequence(text, code_point);
    if (length == 0) {
      code_point = static_cast<unsigned char>(text.front());
      length = 1;
    }
    visit(code_point);
    text.remove_prefix(length);
  }
}

// Number of characters in the sense of for_each_character.
std::size_t CharacterCount(std::string_view text);

}  // namespace larkspire::platform
