/*
 * Opens files through OpenedFile, whose constructor either yields a readable descriptor and a size
 * or throws with the system's error text.
 */
#include "platform/opened_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "support/test_support.h"

namespace larkspire::platform {
namespace {

using larkspire::testing::TempDir;

TEST(OpenedFile, ReadsTheFileItOpenedAndKnowsItsSize) {
  TempDir dir;
  const auto path = dir.Write("a.txt", "hello");
  OpenedFile file(path.string());
  EXPECT_EQ(file.Size(), 5u);
  // Zero-filled and longer than the five bytes read, so the text is still terminated when it
  // becomes a string.
  char buffer[8] = {};
  EXPECT_EQ(::read(file.Descriptor(), buffer, sizeof buffer), 5);
  EXPECT_EQ(std::string(buffer), "hello");
}

TEST(OpenedFile, WhatCannotBeReadAsAFileFailsWithTheSystemsText) {
  TempDir dir;
  dir.Mkdir("folder");
  const struct {
    std::string name;
    std::string text;
  } cases[] = {
      {"missing.txt", "No such file or directory"},
      {"folder", "Is a directory"},
  };
  for (const auto& c : cases) {
    const std::string path = (dir.Path() / c.name).string();
    try {
      OpenedFile file(path);
      // Reached only when the constructor did not throw; the failure is recorded and the remaining
      // rows still run.
      ADD_FAILURE() << path << " opened";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), "Cannot open file \"" + path + "\". " + c.text);
    }
  }
}

}  // namespace
}  // namespace larkspire::platform
