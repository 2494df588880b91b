/*
 * Checks how the text of a Set-Cookie header is split into name, value and attributes, how it is
 * written back, and how a collection keeps several cookies. Writing back tidies the spacing but
 * keeps the order and spelling of the attributes.
 */
#include <gtest/gtest.h>

#include "http/cookies.h"

namespace larkspire::http {
namespace {

TEST(Cookies, FirstPartGivesNameAndValueTheRestAttributesInOrder) {
  auto cookie = TIdCookie::FromSetCookieText(
      "sid=a1=b2; Path=/app; Expires=Wed, 21 Oct 2015 07:28:00 GMT; Max-Age=60; "
      "Domain=example.com; Secure; HttpOnly; SameSite=Lax; Priority=High");
  EXPECT_EQ(cookie.Name, "sid");
  EXPECT_EQ(cookie.Value, "a1=b2");  // split at the first "="
  ASSERT_EQ(cookie.Attributes.size(), 8u);
  const char* names[] = {"Path",   "Expires",  "Max-Age",  "Domain",
                         "Secure", "HttpOnly", "SameSite", "Priority"};
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(cookie.Attributes[i].Name, names[i]);
  // Lookup ignores case, while the stored names keep the case they were sent in.
  EXPECT_EQ(cookie.Attribute("path"), "/app");
  EXPECT_EQ(cookie.Attribute("EXPIRES"), "Wed, 21 Oct 2015 07:28:00 GMT");
  // "Secure" came without "=", which is kept apart from an empty value.
  EXPECT_FALSE(cookie.Attributes[4].HasValue);
  EXPECT_EQ(cookie.Attribute("missing"), "");
}

TEST(Cookies, WrittenBackWithEveryAttribute) {
  struct Case {
    const char* text;
    const char* written;
  } cases[] = {
      {"a=1", "a=1"},
      {"a=1; path=/", "a=1; path=/"},
      {"sid=x;Path=/;HttpOnly", "sid=x; Path=/; HttpOnly"},
      {"  n = v ;  Secure ; SameSite=Strict ", "n=v; Secure; SameSite=Strict"},
      {"empty=; Max-Age=0", "empty=; Max-Age=0"},
      {"flag", "flag="},
  };
  // A first part without "=" is a name with an empty value, so "flag" becomes "flag="; an
  // attribute without "=" stays bare.
  for (const auto& c : cases) {
    EXPECT_EQ(TIdCookie::FromSetCookieText(c.text).SetCookieText(), c.written) << c.text;
  }
}

TEST(Cookies, CollectionKeepsOrderAndDuplicates) {
  TIdCookies cookies;
  cookies.AddServerCookie("a=1; Path=/");
  cookies.AddServerCookie("b=2");
  cookies.AddServerCookie("a=3");
  ASSERT_EQ(cookies.Count(), 3u);
  EXPECT_EQ(cookies[0].SetCookieText(), "a=1; Path=/");
  EXPECT_EQ(cookies[1].Name, "b");
  EXPECT_EQ(cookies[2].Value, "3");
}

}  // namespace
}  // namespace larkspire::http
