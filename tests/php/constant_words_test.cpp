// The words of a setting's value that name constants PHP lacks, read as
// the engine's INI scanner reads them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "php/setting_check.h"

namespace larkspire::php {
namespace {

// Stands for the engine's table of constants with just two names. On, none and 128M are not among
// them, so the cases that expect no unknown words there rely on UnknownConstants to pass over them
// itself.
bool Known(std::string_view word) { return word == "E_ALL" || word == "E_NOTICE"; }

TEST(ConstantWords, OnlyWholeUnquotedWordsThatNameNoConstant) {
  const struct {
    const char* value;
    std::vector<std::string> unknown;
    bool expression;
  } cases[] = {
      {"E_ALL", {}, false},
      {"E_AL", {"E_AL"}, false},
      {"E_ALL & ~E_NOTIC", {"E_NOTIC"}, true},
      {"(E_ALL|E_NOTICE)", {}, true},
      {"E_ALL ^ E_FOO ^ E_BAR", {"E_FOO", "E_BAR"}, true},
      {"\"E_AL & x\"", {}, false},
      {"'quoted' | E_X", {"E_X"}, true},
      {"On", {}, false},
      {"none", {}, false},
      {"Europe/Lisbon", {}, false},
      {"128M", {}, false},
      {"12", {}, false},
      {"${HOME}/lib", {}, false},
      {"", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Unknown words are expected in the order they stand in the value, E_FOO before E_BAR.
    // Operators count only outside quotes: "E_AL & x" in double quotes is no expression, 'quoted'
    // | E_X is one.
    const ConstantWords words = UnknownConstants(c.value, Known);
    EXPECT_EQ(words.unknown, c.unknown);
    EXPECT_EQ(words.expression, c.expression);
  }
}

}  // namespace
}  // namespace larkspire::php
