/*
 * Derives the configuration path by replacing what follows the last dot of the file name, or by
 * appending ".ini" when there is none; dots in folder names do not count.
 */
#include "platform/program_path.h"

#include <gtest/gtest.h>

#include <string>

namespace larkspire::platform {
namespace {

TEST(ProgramPath, DerivesTheConfigurationFileAndFolder) {
  const struct {
    const char* program;
    const char* ini;
    const char* folder;
  } cases[] = {
      {"/opt/bin/larkspire", "/opt/bin/larkspire.ini", "/opt/bin"},
      {"/opt/bin/larkspire.bin", "/opt/bin/larkspire.ini", "/opt/bin"},
      {"/opt/bin/lark.spire.exe", "/opt/bin/lark.spire.ini", "/opt/bin"},
      {"/opt/v1.2/larkspire", "/opt/v1.2/larkspire.ini", "/opt/v1.2"},
      {"/larkspire", "/larkspire.ini", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConfigurationFilePath(c.program), c.ini) << c.program;
    EXPECT_EQ(DirectoryOf(c.program), c.folder) << c.program;
  }
  // The running test's own path is the input here, so renaming the test executable breaks this
  // check.
  const auto self = ProgramFilePath();
  EXPECT_EQ(self.substr(self.rfind('/') + 1), "platform_test");
}

}  // namespace
}  // namespace larkspire::platform
