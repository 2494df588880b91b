// The module's functions for headers, as a script calls them.

#include <gtest/gtest.h>

#include <string>

#include "engine_environment.h"

namespace larkspire::php::testing {
namespace {

using larkspire::testing::RawResponse;

// getallheaders() and apache_request_headers(): the request's lines by
// name as sent, repeated names joined; apache_response_headers(): what
// the script has set so far.
TEST(PhpHeaderFunctions, SeeTheRequestsAndTheAnswersHeaders) {
  RawResponse r = Get(EngineSite().Port(), "/allheaders.php",
                      "X-Forwarded-For: a\r\nUser-Agent: probe/1\r\nx-forwarded-for: b\r\n"
                      "Authorization: Bearer t0k\r\nCookie: a=1\r\nCookie: b=2\r\n");
  ASSERT_EQ(r.status_code, 200) << r.raw;
  const std::string port = std::to_string(EngineSite().Port());
  EXPECT_EQ(r.body,
            "exists: 1 1 1\n"
            "same: 1\n"
            "R:Host=127.0.0.1:" + port + "\n"
            "R:Connection=close\n"
            "R:X-Forwarded-For=a, b\n"
            "R:User-Agent=probe/1\n"
            "R:Authorization=Bearer t0k\n"
            "R:Cookie=a=1; b=2\n"
            "A:X-First=1\n"
            "A:X-Second=two words\n");
  // Arguments are refused as by any function that takes none.
  RawResponse refused = Get(EngineSite().Port(), "/allheaders.php?argument=1");
  EXPECT_EQ(refused.body, "ArgumentCountError\n") << refused.raw;
}

// As with php -S: once the first output has sent the answer's header,
// apache_response_headers() lists the engine's default Content-type too.
TEST(PhpHeaderFunctions, TheAnswersHeadersOnceSentHoldTheDefaultContentType) {
  RawResponse r = Get(EngineSite().Port(), "/response_headers.php");
  ASSERT_EQ(r.status_code, 200) << r.raw;
  EXPECT_EQ(r.body,
            "sent\n"
            "[{\"Bar-Foo\":\"Foo\"},"
            "{\"Bar-Foo\":\"Foo\",\"Content-type\":\"text\\/html; charset=UTF-8\"}]");
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=UTF-8");
  EXPECT_EQ(r.Header("Bar-Foo"), "Foo");
}

}  // namespace
}  // namespace larkspire::php::testing
