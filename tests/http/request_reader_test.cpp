// The reader on its own, fed from memory in pieces of every size.
#include <gtest/gtest.h>

#include "http/request_reader.h"

namespace larkspire::http {
namespace {

TEST(RequestPathDecoding, Table) {
  using namespace std::string_literals;
  struct Case {
    const char* raw;
    std::string decoded;
  } cases[] = {
      {"/a%20b", "/a b"},
      {"/%41%62%7a%7A", "/Abzz"},
      {"/a+b", "/a+b"},                // "+" stays
      {"/a%zzb", "/ab"},               // bad escape dropped with two characters
      {"/a%2", "/a"},                  // cut short at the end
      {"/a%", "/a"},
      {"/a%g1bc", "/abc"},
      {"/%%41", "/1"},                 // "%%4" dropped, then "1"
      {"/a%20b;c%20d", "/a b;c%20d"},  // the ";" part stays undecoded
      {"/x;y;z%41", "/x;y;z%41"},
      {"/%00", "/\0"s},
      {"/%C3%A7", "/\xC3\xA7"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeRequestPath(c.raw), c.decoded) << c.raw;
}

const char kChunkedPost[] =
    "POST /up?x=1 HTTP/1.1\r\n"
    "Host: h\r\n"
    "Transfer-Encoding: chunked\r\n"
    "Content-Type: application/x-www-form-urlencoded\r\n"
    "Expect: 100-continue\r\n"
    "\r\n"
    "5\r\nhello\r\n"
    "7;ext=1\r\n&a=b&c=\r\n"
    "0\r\n"
    "Trailer: ignored\r\n"
    "\r\n";

TEST(RequestReader, SameRecordWhateverPiecesTheBytesArriveIn) {
  for (std::size_t piece : {1u, 2u, 3u, 7u, 64u, 100000u}) {
    StringByteSource source(kChunkedPost, piece);
    TIdHTTPRequestInfo request;
    ASSERT_TRUE(ReadRequest(source, request)) << piece;
    EXPECT_EQ(request.Method, "POST");
    EXPECT_EQ(request.Path, "/up");
    EXPECT_EQ(request.BodyText, "hello&a=b&c=");
    EXPECT_EQ(request.ParamsText, "hello&a=b&c=&x=1");
    EXPECT_EQ(request.ContentLength, 12);
    ASSERT_NE(request.Body, nullptr);
    EXPECT_EQ(request.Body->Position(), 0);
    EXPECT_EQ(request.Body->View(), "hello&a=b&c=");
    EXPECT_EQ(request.HeaderLines.Count(), 4u);  // the trailer is not a header
    EXPECT_EQ(source.Sent(), "HTTP/1.1 100 Continue\r\n\r\n");
  }
}

TEST(RequestReader, NoContinueWithoutABody) {
  StringByteSource source("GET / HTTP/1.1\r\nExpect: 100-continue\r\n\r\n");
  TIdHTTPRequestInfo request;
  ASSERT_TRUE(ReadRequest(source, request));
  EXPECT_EQ(source.Sent(), "");
  EXPECT_EQ(request.Body, nullptr);
  EXPECT_EQ(request.ContentLength, -1);
}

TEST(RequestReader, BrokenChunkedBodiesAreRejected) {
  const char* bodies[] = {
      "zz\r\nhello\r\n0\r\n\r\n",         // size not hexadecimal
      "5\r\nhelloXX\r\n0\r\n\r\n",        // data longer than its size
      "5\r\nhel",                          // ends inside a chunk
      "5\r\nhello\r\n",                    // no last chunk
      "ffffffffffffffff\r\nx\r\n0\r\n\r\n",  // size overflows
  };
  for (const char* body : bodies) {
    std::string text = std::string("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n") + body;
    StringByteSource source(text);
    TIdHTTPRequestInfo request;
    EXPECT_FALSE(ReadRequest(source, request)) << body;
  }
}

TEST(RequestReader, InputEndingEarlyIsRejected) {
  const char* inputs[] = {"", "GET / HTTP/1.1", "GET / HTTP/1.1\r\nHost: h\r\n",
                          "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nshort"};
  for (const char* input : inputs) {
    StringByteSource source(input);
    TIdHTTPRequestInfo request;
    EXPECT_FALSE(ReadRequest(source, request)) << input;
  }
}

}  // namespace
}  // namespace larkspire::http
