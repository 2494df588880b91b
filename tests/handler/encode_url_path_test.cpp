#include "handler/encode_url_path.h"

#include <gtest/gtest.h>

#include <string>

namespace larkspire::handler {
namespace {

struct EncodeCase {
  std::string input;
  std::string expected;
};

class EncodeUrl : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeUrl, EscapesExactlyTheListedBytes) {
  EXPECT_EQ(EncodeUrlPath(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EncodeUrl,
    ::testing::Values(
        EncodeCase{"/docs/sub dir/", "/docs/sub%20dir/"},
        EncodeCase{"*#%<>+ []", "%2A%23%25%3C%3E%2B%20%5B%5D"},
        // "?" and ";" would end the path in a browser.
        EncodeCase{"/a?b;c", "/a%3Fb%3Bc"},
        // A browser would turn "\\" into "/".
        EncodeCase{"back\\slash\\", "back%5Cslash%5C"},
        // Left alone: quotation mark, ampersand, apostrophe, 0x7F and the rest.
        EncodeCase{"/\"&'\x7F!$(),-.:=@^_`{|}~az09AZ", "/\"&'\x7F!$(),-.:=@^_`{|}~az09AZ"},
        EncodeCase{std::string("\x00\x01\x1F\x20", 4), "%00%01%1F%20"},
        // Bytes from 0x80 on, upper-case digits: "é" in UTF-8 and a Latin-1 byte.
        EncodeCase{"caf\xC3\xA9-\xFF\x80", "caf%C3%A9-%FF%80"},
        EncodeCase{"", ""}));

}  // namespace
}  // namespace larkspire::handler
