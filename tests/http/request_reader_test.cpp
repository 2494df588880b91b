// The reader on its own, fed from memory in pieces of every size.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http/request_body.h"
#include "http/request_reader.h"
#include "support/test_support.h"

namespace larkspire::http {
namespace {

// Pins the decoder's rules byte for byte: an escape is a percent sign with two hex digits of
// either case, a bad escape takes the two characters after its percent sign with it, and decoding
// ends at the first ";". So "/a%g1bc" loses "%g1" and gives "/abc".
TEST(RequestPathDecoding, Table) {
  using namespace std::string_literals;
  struct Case {
    const char* raw;
    // A std::string, not a C string, because "/%00" decodes to a path holding a zero byte, which a
    // plain char pointer would end at.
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

// Two chunks of 5 and 7 bytes, the second with an extension after its size, then a trailer line
// behind the last chunk: 12 body bytes and four real headers.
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
  // A piece of 1 byte splits each line end, chunk size and header name; 100000 hands over the
  // whole request at once. The checks below are the same for all sizes, since piece borders must
  // not show in the result.
  for (std::size_t piece : {1u, 2u, 3u, 7u, 64u, 100000u}) {
    StringByteSource source(kChunkedPost, piece);
    Request request;
    ASSERT_EQ(ReadRequest(source, request).status, ReadStatus::kRequest) << piece;
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/up");
    // The request states no Content-Length; the reader fills this in from the chunks, 5 + 7.
    EXPECT_EQ(request.content_length, 12);
    ASSERT_NE(request.body, nullptr);
    // The body comes back rewound, so the first Read starts at its first byte.
    EXPECT_EQ(request.body->Position(), 0);
    EXPECT_EQ(request.body->View(), "hello&a=b&c=");
    EXPECT_EQ(request.headers.Count(), 4u);  // the trailer is not a header
    // The interim answer goes out exactly once, however many calls it took to receive the body.
    EXPECT_EQ(source.Sent(), "HTTP/1.1 100 Continue\r\n\r\n");
  }
}

TEST(RequestReader, NoContinueWithoutABody) {
  StringByteSource source("GET / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n\r\n");
  Request request;
  ASSERT_EQ(ReadRequest(source, request).status, ReadStatus::kRequest);
  EXPECT_EQ(source.Sent(), "");
  EXPECT_EQ(request.body, nullptr);
  // -1 means that no length was given, which is distinct from a body of length 0.
  EXPECT_EQ(request.content_length, -1);
}

// The head before each body is valid, so the rejection can only come from reading the chunks.
TEST(RequestReader, BrokenChunkedBodiesAreRejected) {
  const char* bodies[] = {
      "zz\r\nhello\r\n0\r\n\r\n",         // size not hexadecimal
      "5\r\nhelloXX\r\n0\r\n\r\n",        // data longer than its size
      "5\r\nhel",                          // ends inside a chunk
      "5\r\nhello\r\n",                    // no last chunk
      "ffffffffffffffff\r\nx\r\n0\r\n\r\n",  // size overflows
  };
  for (const char* body : bodies) {
    std::string text = std::string("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n") + body;
    StringByteSource source(text);
    Request request;
    EXPECT_EQ(ReadRequest(source, request).status, ReadStatus::kRejected) << body;
  }
}

// The input stops in four places: before the first byte, inside the request line, before the blank
// line that closes the headers, and after 5 of 10 body bytes.
TEST(RequestReader, InputEndingEarlyIsRejected) {
  const char* inputs[] = {"", "GET / HTTP/1.1", "GET / HTTP/1.1\r\nHost: h\r\n",
                          "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nshort"};
  for (const char* input : inputs) {
    StringByteSource source(input);
    Request request;
    EXPECT_EQ(ReadRequest(source, request).status, ReadStatus::kRejected) << input;
  }
}

// Feeds the headers, then endless body bytes: a reader that reads the body
// it should refuse would run into them.
class HeadersThenEndlessBody final : public ByteSource {
 public:
  explicit HeadersThenEndlessBody(std::string headers) : headers_(std::move(headers)) {}
  // Header bytes and body bytes are never mixed in one call: the call that drains the headers
  // returns just those. Any later call counts as reading the body, and since it never returns 0, a
  // reader waiting for the end of input would not stop.
  std::size_t Receive(char* buffer, std::size_t size) override {
    if (!headers_.empty()) {
      std::size_t count = std::min(size, headers_.size());
      std::memcpy(buffer, headers_.data(), count);
      // Dropping what was handed out lets the next call go on from there; once nothing is left,
      // the endless body begins.
      headers_.erase(0, count);
      return count;
    }
    body_bytes_read_ += size;
    std::memset(buffer, 'x', size);
    return size;
  }
  void Send(std::string_view bytes) override { sent_.append(bytes); }
  std::uint64_t BodyBytesRead() const { return body_bytes_read_; }
  const std::string& Sent() const { return sent_; }

 private:
  std::string headers_;
  std::uint64_t body_bytes_read_ = 0;
  std::string sent_;
};

// 1073741825 is 2^30 + 1, 2147483648 no longer fits a signed 32-bit number, and the last is the
// largest signed 64-bit one. A length squeezed into a narrower type would wrap and could slip
// under the limit.
TEST(RequestBodies, OverTheLimitIsRefusedBeforeAByteIsRead) {
  for (const char* length : {"1073741825", "2147483648", "9223372036854775807"}) {
    HeadersThenEndlessBody source(std::string("POST /x.php HTTP/1.1\r\nHost: h\r\nContent-Length: ") + length +
                                  "\r\nExpect: 100-continue\r\n\r\n");
    Request request;
    EXPECT_EQ(ReadRequest(source, request).status, ReadStatus::kTooLarge)
        << length;
    // The refusal must follow from the head alone, and no 100 Continue may go out, although the
    // client asked for one.
    EXPECT_EQ(source.BodyBytesRead(), 0u) << length;
    EXPECT_EQ(source.Sent(), "") << "asked for a body it refuses";
  }
  // At the limit it is read.
  StringByteSource exact("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nabcd");
  Request request;
  // The policy holds the limit and whether the body is kept. A length equal to the limit passes: 4
  // bytes against 4.
  EXPECT_EQ(ReadRequest(exact, request, BodyPolicy{4, true}).status, ReadStatus::kRequest);
}

// With chunks the total is known only as they arrive, so the limit of 8 applies to the running
// sum: 4 + 4 passes, 4 + 5 does not. The last case is decided by its size line, as no data follows
// it. Its fifteen digits fit a signed 64-bit number, so it is too large rather than malformed like
// the sixteen digits further up.
TEST(RequestBodies, AChunkedBodyGrowingPastTheLimitStops) {
  const struct {
    const char* chunks;
    ReadStatus result;
  } cases[] = {
      {"4\r\nabcd\r\n4\r\nefgh\r\n0\r\n\r\n", ReadStatus::kRequest},    // 8: at the limit
      {"4\r\nabcd\r\n5\r\nefghi\r\n0\r\n\r\n", ReadStatus::kTooLarge},  // 9
      {"fffffffffffffff\r\n", ReadStatus::kTooLarge},                     // one huge chunk
  };
  for (const auto& c : cases) {
    const std::string input =
        std::string("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n") + c.chunks;
    StringByteSource source(input);
    Request request;
    EXPECT_EQ(ReadRequest(source, request, BodyPolicy{8, true}).status, c.result) << c.chunks;
  }
}

// With the policy's second value false the body is consumed but dropped, even for a form. The
// length is still reported as 5 in both framings.
TEST(RequestBodies, ABodyNobodyReadsIsReadPastAndNotKept) {
  for (const char* framing : {"Content-Length: 5\r\n\r\nhello",
                              "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"}) {
    const std::string input = std::string("POST /f.txt HTTP/1.1\r\nHost: h\r\nContent-Type: "
                                          "application/x-www-form-urlencoded\r\n") + framing;
    StringByteSource source(input);
    Request request;
    const ReadResult result = ReadRequest(source, request, BodyPolicy{kMaxBodyBytes, false});
    ASSERT_EQ(result.status, ReadStatus::kRequest) << framing;
    EXPECT_EQ(request.body, nullptr);
    EXPECT_EQ(request.content_length, 5);
    EXPECT_FALSE(result.input_left_over) << "the body was not read past";
  }
}

TEST(RequestBodies, ALargeBodyIsHeldOnceOutsideMemoryAndReadsBackWhole) {
  // Over three times what is held in memory, plus 17 so that the size is no round multiple.
  std::string body(kBodyMemoryBytes * 3 + 17, '\0');
  // The values run 0, 131, 11, 142 and so on and repeat only after 251 bytes, so a block lost,
  // doubled or swapped on the way to storage and back would show.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 % 251);
  std::string input = "POST /up.php HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  StringByteSource source(input, 7000);
  Request request;
  ASSERT_EQ(ReadRequest(source, request).status, ReadStatus::kRequest);
  ASSERT_NE(request.body, nullptr);
  const auto* stream = dynamic_cast<const RequestBody*>(request.body.get());
  ASSERT_NE(stream, nullptr);
  EXPECT_FALSE(stream->InMemory());
  EXPECT_EQ(request.body->Size(), static_cast<std::int64_t>(body.size()));
  // Read back in pieces, as the engine does.
  std::string read_back;
  char piece[5000];
  while (std::size_t got = request.body->Read(piece, sizeof piece)) read_back.append(piece, got);
  // Compared inside EXPECT_TRUE so that a failure does not print both bodies.
  EXPECT_TRUE(read_back == body);
  // View gives the whole body even though the loop above has read to its end.
  EXPECT_TRUE(request.body->View() == body);
}

// A body that cannot be stored is refused once it has been read past whole,
// so that the answer reaches a client still sending; both framings.
TEST(RequestBodies, ABodyThatCannotBeStoredIsReadPastAndRefused) {
  larkspire::testing::TempDir dir;
  // This directory is never made, so creating a temporary file in it fails with the "No such file
  // or directory" expected below.
  const std::string missing = dir.Str() + "/missing";
  const char* previous = std::getenv("TMPDIR");
  // Copied before the variable is changed, since the pointer from getenv may not stay valid after
  // setenv.
  const std::string saved = previous != nullptr ? previous : "";
  ::setenv("TMPDIR", missing.c_str(), 1);
  // Just over what memory may hold, so the reader has to turn to a file.
  const std::string body(kBodyMemoryBytes + 5000, 'b');
  std::string chunked;
  for (std::size_t at = 0; at < body.size(); at += 4096) {
    const std::string piece = body.substr(at, 4096);
    char size[16];
    // Chunk sizes are written in hexadecimal: a full piece of 4096 bytes is announced as "1000".
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked += size + piece + "\r\n";
  }
  for (const std::string& framing :
       {"Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
        "Transfer-Encoding: chunked\r\n\r\n" + chunked + "0\r\n\r\n"}) {
    SCOPED_TRACE(framing.substr(0, 30));
    const std::string input = "POST /up.php HTTP/1.1\r\nHost: h\r\n" + framing;
    StringByteSource source(input, 7000);
    Request request;
    // The reader is used directly because the status and reason of a refusal are asked of it
    // afterwards. The head has to be read before the body.
    RequestReader reader(source, kMaxBodyBytes);
    ASSERT_EQ(reader.ReadHead(request), ReadStatus::kRequest);
    const ReadResult result = reader.ReadBody(request, true);
    EXPECT_EQ(result.status, ReadStatus::kRefused);
    EXPECT_EQ(reader.RefusalStatus(), 500);
    EXPECT_EQ(reader.RefusalReason(), "Cannot store the request body. No such file or directory");
    EXPECT_EQ(request.body, nullptr);
  }
  // An unset variable differs from an empty one, so previous, not saved, decides how the
  // environment is put back.
  if (previous != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace larkspire::http
