// The resumable head reader: the same heads give the same result however
// their bytes are split on their way in.
#include "http/head_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace larkspire::http {
namespace {

using namespace std::string_literals;

// What one read of a head came to. Two of these are compared field by field, so anything that must
// not depend on how the input was split belongs here.
struct Outcome {
  ReadStatus status = ReadStatus::kRejected;
  // Stays 0 in the expected results unless the status is kRefused, which comes with an HTTP status
  // such as 505.
  int refusal_status = 0;
  std::string past;  // the bytes after the head's end (of a complete head)
  Request request;
};

// Feeds `input` in the pieces that end at `cuts` (ascending), then ends the
// input when the head is not complete by then.
Outcome Read(std::string_view input, const std::vector<std::size_t>& cuts) {
  // A fresh reader for each call, so nothing carries over from one split to the next.
  HeadReader reader;
  Outcome outcome;
  std::size_t from = 0;
  std::vector<std::size_t> ends = cuts;
  // The input's end is the last cut, so no cuts at all means one Feed of everything, and an empty
  // input still gets one Feed of an empty piece.
  ends.push_back(input.size());
  for (std::size_t end : ends) {
    if (reader.Done()) break;
    const std::string_view piece = input.substr(from, end - from);
    const std::size_t taken = reader.Feed(piece);
    if (reader.Done()) {
      // Feed returns how much of the piece belonged to the head; the rest of the piece and the
      // pieces never fed make up what follows. "GET / HTTP/1.1\nHost: h\n\nxy" has a head of 24
      // bytes: cut at 25, the reader takes 24 and leaves "x", and "y" comes from the input after
      // the cut.
      outcome.past = std::string(piece.substr(taken)) + std::string(input.substr(end));
    } else {
      // The next piece starts at `end`, so bytes left untaken here would be lost to the reader.
      EXPECT_EQ(taken, piece.size());  // all of it while the head goes on
    }
    from = end;
  }
  // Also called when the head is already done, where it must leave the result as it is. An
  // unfinished head, such as "cut short", becomes kRejected here.
  reader.EndOfInput();
  outcome.status = reader.Status();
  outcome.refusal_status = reader.RefusalStatus();
  outcome.request = std::move(reader.Parsed());
  // How far the reader got into a head it turned down is not part of the result, so those bytes
  // are not compared.
  if (outcome.status != ReadStatus::kRequest) outcome.past.clear();
  return outcome;
}

// Uses EXPECT throughout, so one bad split shows all its differences at once. A field added to
// Request goes unchecked until it gets a line here.
void ExpectSame(const Outcome& a, const Outcome& b) {
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(a.refusal_status, b.refusal_status);
  EXPECT_EQ(a.past, b.past);
  const Request& x = a.request;
  const Request& y = b.request;
  EXPECT_EQ(x.method, y.method);
  EXPECT_EQ(x.uri, y.uri);
  EXPECT_EQ(x.path, y.path);
  EXPECT_EQ(x.query, y.query);
  EXPECT_EQ(x.protocol_version, y.protocol_version);
  EXPECT_EQ(x.host, y.host);
  EXPECT_EQ(x.content_type, y.content_type);
  EXPECT_EQ(x.content_length, y.content_length);
  EXPECT_EQ(x.auth_user, y.auth_user);
  EXPECT_EQ(x.auth_password, y.auth_password);
  EXPECT_EQ(x.headers.Lines(), y.headers.Lines());
}

// Makes `count` header lines of `length` characters, each followed by CRLF, so a line takes length
// + 2 bytes. With length 8 the first is "X-0: vvv". `length` must not be less than the longest
// name with its colon and space, or the subtraction wraps around.
std::string Lines(std::size_t count, std::size_t length) {
  std::string lines;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = "X-" + std::to_string(i) + ": ";
    lines += name + std::string(length - name.size(), 'v') + "\r\n";
  }
  return lines;
}

struct HeadCase {
  const char* name;
  std::string input;
  ReadStatus status;
  std::string past;  // of a complete head
  int refusal_status = 0;
};

// Kept short because the test reads each head once for every possible cut. The case with a NUL
// needs its "s" suffix: as a plain literal the string would end at "GET /".
std::vector<HeadCase> Heads() {
  return {
      {"plain", "GET /a?b=c HTTP/1.1\r\nHost: h\r\nAuthorization: Basic dTpw\r\n\r\n",
       ReadStatus::kRequest, ""},
      {"empty lines first, bytes after", "\r\n\r\nGET / HTTP/1.0\r\n\r\nBODY", ReadStatus::kRequest,
       "BODY"},
      {"bare line feeds", "GET / HTTP/1.1\nHost: h\n\nxy", ReadStatus::kRequest, "xy"},
      {"folded line", "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n  b\r\n\r\n", ReadStatus::kRequest, ""},
      {"body after", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello",
       ReadStatus::kRequest, "hello"},
      {"three empty lines first", "\r\n\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n",
       ReadStatus::kRejected, ""},
      {"blank before the colon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n", ReadStatus::kRejected, ""},
      {"length and chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       ReadStatus::kRejected, ""},
      {"NUL in the target", "GET /\0 HTTP/1.1\r\nHost: h\r\n\r\n"s, ReadStatus::kRejected, ""},
      {"cut short", "GET / HTTP/1.1\r\nHost: h\r\n", ReadStatus::kRejected, ""},
      {"nothing", "", ReadStatus::kRejected, ""},
      {"unknown version", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", ReadStatus::kRefused, "", 505},
      {"no version", "GET / HTTPS\r\nHost: h\r\n\r\n", ReadStatus::kRefused, "", 400},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", ReadStatus::kRefused, "", 400},
      {"body over the limit", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2147483648\r\n\r\n",
       ReadStatus::kTooLarge, ""},
  };
}

// Heads long enough that splitting at every byte would take long: read in
// pieces of a few sizes instead.
std::vector<HeadCase> LongHeads() {
  // Each refused head breaks one limit. Host plus kMaxHeaderLines lines is one line too many. Five
  // lines of 14 KiB exceed the limit for the whole head, while four pass, which also shows that a
  // 14 KiB line is allowed by itself.
  return {
      {"long request line", "GET /" + std::string(kMaxLineLength, 'a') + " HTTP/1.1\r\n\r\n",
       ReadStatus::kUriTooLong, ""},
      {"long header line", "GET / HTTP/1.1\r\nX: " + std::string(kMaxLineLength, 'v') + "\r\n\r\n",
       ReadStatus::kHeaderTooLarge, ""},
      {"too many header lines",
       "GET / HTTP/1.1\r\nHost: h\r\n" + Lines(kMaxHeaderLines, 8) + "\r\n",
       ReadStatus::kHeaderTooLarge, ""},
      {"head over its bytes", "GET / HTTP/1.1\r\nHost: h\r\n" + Lines(5, 14 * 1024) + "\r\n",
       ReadStatus::kHeaderTooLarge, ""},
      {"large head within the limits",
       "GET / HTTP/1.1\r\nHost: h\r\n" + Lines(4, 14 * 1024) + "\r\nafter", ReadStatus::kRequest,
       "after"},
  };
}

// The read in one piece is checked against the table first and then serves as the measure for the
// others: a head of n bytes is read n - 1 times in two pieces and once byte by byte.
TEST(HeadReader, EveryWayOfSplittingAShortHeadGivesTheResultOfOneRead) {
  for (const HeadCase& c : Heads()) {
    SCOPED_TRACE(c.name);
    const Outcome whole = Read(c.input, {});
    EXPECT_EQ(whole.status, c.status);
    EXPECT_EQ(whole.refusal_status, c.refusal_status);
    EXPECT_EQ(whole.past, c.past);
    std::vector<std::size_t> every_byte;
    for (std::size_t cut = 1; cut < c.input.size(); ++cut) {
      SCOPED_TRACE(cut);
      ExpectSame(Read(c.input, {cut}), whole);
      every_byte.push_back(cut);
    }
    ExpectSame(Read(c.input, every_byte), whole);
  }
}

TEST(HeadReader, PiecesOfAnySizeGiveTheResultOfOneReadForLongHeads) {
  for (const HeadCase& c : LongHeads()) {
    SCOPED_TRACE(c.name);
    const Outcome whole = Read(c.input, {});
    EXPECT_EQ(whole.status, c.status);
    EXPECT_EQ(whole.past, c.past);
    for (std::size_t piece : {1u, 7u, 4096u, 16385u}) {
      SCOPED_TRACE(piece);
      std::vector<std::size_t> cuts;
      // Cuts fall at multiples of the piece size, and the last piece is what remains: 20 bytes in
      // sevens are cut at 7 and 14, leaving 6.
      for (std::size_t cut = piece; cut < c.input.size(); cut += piece) cuts.push_back(cut);
      ExpectSame(Read(c.input, cuts), whole);
    }
  }
}

TEST(HeadReader, AnOverLongLineIsToldBeforeItsEndArrives) {
  // A client that never ends its line holds no more than the limit.
  for (const std::string& start : {"GET /"s, "GET / HTTP/1.1\r\nX: "s}) {
    HeadReader reader;
    reader.Feed(start);
    // No line feed and no EndOfInput follow, so only the length can finish the reader.
    reader.Feed(std::string(kMaxLineLength + 2, 'a'));
    ASSERT_TRUE(reader.Done()) << start;
    EXPECT_EQ(reader.Status(),
              start == "GET /" ? ReadStatus::kUriTooLong : ReadStatus::kHeaderTooLarge);
  }
  HeadReader reader;
  reader.Feed("GET / HTTP/1.1\r\n" + Lines(4, 14 * 1024));
  // The request line takes 16 bytes and the four line ends 8, so the bytes fed come to
  // kMaxHeadBytes + 24, again with the last line left open.
  reader.Feed(std::string(kMaxHeadBytes - 4 * 14 * 1024, 'a'));
  ASSERT_TRUE(reader.Done());
  EXPECT_EQ(reader.Status(), ReadStatus::kHeaderTooLarge);
}

}  // namespace
}  // namespace larkspire::http
