#pragma once
// Small 8-bit text helpers. Case never depends on the locale: only the
// letters A to Z have another case.

#include <string>
#include <string_view>

namespace larkspire::platform {

char AsciiLower(char c);
std::string AsciiLower(std::string_view text);
char AsciiUpper(char c);
std::string AsciiUpper(std::string_view text);
// Equal when A to Z and a to z count as the same letters.
bool EqualsIgnoringCase(std::string_view a, std::string_view b);
bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix);
// Without leading and trailing blanks (spaces and tabs).
std::string_view TrimBlanks(std::string_view text);
// The value of a hexadecimal digit (either case); -1 for any other byte.
int HexDigitValue(char c);

}  // namespace larkspire::platform
