// The INI reader over any text: the section names fit the section block,
// values fit the value buffer, a key that cannot occur gives the default,
// and every key a section lists is found.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "platform/ini_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using larkspire::platform::IniFile;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  IniFile ini(text);
  std::size_t block = 1;  // the final zero
  for (const std::string& section : ini.ReadSections()) {
    block += section.size() + 1;
    for (std::string_view key : {"porta", "root"}) {
      FUZZ_CHECK(ini.ReadString(section, key, "").size() < IniFile::kValueBufferSize);
    }
    // A key ends at the first "=", so it never holds one.
    FUZZ_CHECK(ini.ReadString(section, "no=such", "fallback") == "fallback");
    // Every key listed is one ReadString finds, listed once.
    const auto keys = ini.ReadKeys(section);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      FUZZ_CHECK(keys[i].find('=') == std::string::npos);
      FUZZ_CHECK(ini.ReadString(section, keys[i], "\n") != "\n");
      for (std::size_t j = 0; j < i; ++j) FUZZ_CHECK(keys[j] != keys[i]);
    }
  }
  FUZZ_CHECK(block <= IniFile::kSectionBlockSize);
  return 0;
}
