// The INI reader over any text: the section names fit the section block,
// values fit the value buffer, and a key that cannot occur gives the default.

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
  }
  FUZZ_CHECK(block <= IniFile::kSectionBlockSize);
  return 0;
}
