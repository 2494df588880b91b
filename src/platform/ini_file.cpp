/*
 * Parses INI text once, in the constructor, into a list of sections with their entries, and
 * answers lookups from that list. ParseLine adds to the section opened last, so lines must come in
 * file order. Repeated sections and keys are stored as they come; FindSection and ReadString
 * settle them by stopping at the first match. Values keep their quotes until ReadString.
 */
#include "platform/ini_file.h"

#include <exception>
#include <fstream>
#include <iterator>

#include "platform/text.h"

namespace larkspire::platform {

namespace {

// CR counts as a blank, so the one left at the end of a CR LF line after the split at LF is
// trimmed away.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// One pair of matching double or single quotes around the whole value goes.
std::string_view Unquote(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

}  // namespace

IniFile::IniFile(std::string_view text) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    text.remove_prefix(kByteOrderMark.size());
  }
  while (!text.empty()) {
    auto end = text.find('\n');
    // Without a line feed `end` is npos and substr takes the rest, so a last line with no line end
    // is parsed too.
    ParseLine(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

IniFile IniFile::Load(const std::string& path) {
  std::string text;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return IniFile();
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return IniFile();  // unreadable, e.g. a folder
  }
  return IniFile(text);
}

void IniFile::ParseLine(std::string_view line) {
  line = Trim(line);
  if (line.empty() || line.front() == ';') return;
  if (line.front() == '[') {
    // The last bracket closes the name, so "[a]b]" opens "a]b", and text after it is ignored.
    // Without a closing bracket the line falls through and may still be a key: "[x=1" gives the
    // key "[x".
    auto close = line.rfind(']');
    if (close != std::string_view::npos) {
      sections_.push_back(Section{std::string(Trim(line.substr(1, close - 1))), {}});
      in_section_ = true;
      return;
    }
  }
  // The first sign splits the line: "a=b=c" is key "a" with value "b=c".
  auto equals = line.find('=');
  if (!in_section_ || equals == std::string_view::npos) return;
  auto key = Trim(line.substr(0, equals));
  auto value = Trim(line.substr(equals + 1));
  sections_.back().entries.push_back(Entry{std::string(key), std::string(value)});
}

std::vector<std::string> IniFile::ReadSections() const {
  std::vector<std::string> names;
  // Room left in the block, keeping back the final zero byte.
  std::size_t room = kSectionBlockSize - 1;
  for (const auto& section : sections_) {
    if (section.name.empty()) continue;
    // Each name costs its size plus one. With 5 bytes of room a 4-character name still comes out
    // whole and a 7-character one is cut to 4; either way the list ends there.
    if (section.name.size() + 1 >= room) {
      // The block ends here: what fits of this name, its zero, the final zero.
      if (room > 1) names.push_back(section.name.substr(0, room - 1));
      break;
    }
    names.push_back(section.name);
    room -= section.name.size() + 1;
  }
  return names;
}

const IniFile::Section* IniFile::FindSection(std::string_view name) const {
  for (const auto& section : sections_) {
    if (EqualsIgnoringCase(section.name, name)) return &section;
  }
  return nullptr;
}

std::string IniFile::ReadString(std::string_view section, std::string_view key,
                                std::string_view default_value) const {
  std::string_view found = default_value;
  if (const Section* match = FindSection(section)) {
    for (const auto& entry : match->entries) {
      if (EqualsIgnoringCase(entry.key, key)) {
        found = Unquote(entry.value);
        break;
      }
    }
  }
  // The default is cut to the same length, but its quotes stay.
  return std::string(found.substr(0, kValueBufferSize - 1));
}

std::vector<std::string> IniFile::ReadKeys(std::string_view section) const {
  std::vector<std::string> keys;
  const Section* match = FindSection(section);
  if (match == nullptr) return keys;
  for (const auto& entry : match->entries) {
    bool seen = false;
    for (const auto& key : keys) seen = seen || EqualsIgnoringCase(key, entry.key);
    if (!seen) keys.push_back(entry.key);
  }
  return keys;
}

}  // namespace larkspire::platform
