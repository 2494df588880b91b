// Files over loopback as browsers and download tools ask for them: byte
// ranges, revalidation with the validators, and the character set per type.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "handler_server.h"
#include "support/test_support.h"

namespace larkspire::handler {
namespace {

using larkspire::testing::RawResponse;
using larkspire::testing::SendRaw;
using larkspire::testing::SetModified;
using larkspire::testing::TempDir;
using testing::HandlerServer;

// clip.bin: 100 distinct bytes, modified Tue, 14 Nov 2023 22:13:20.25 GMT.
constexpr std::int64_t kModified = 1700000000;
// The quarter second shows up in the ETag only: Last-Modified counts whole seconds, so it drops
// the fraction.
constexpr long kModifiedNanoseconds = 250000000;
const std::string kLastModified = "Tue, 14 Nov 2023 22:13:20 GMT";
// 1700000000 s and 250000000 ns make 1700000000250000000 ns, which is 17979cfe4510b280 in hex; the
// size 100 is 64 in hex. A change to the time constants or to the length of ClipContent() must be
// carried over here and into the near-miss tags ending in -65 below.
const std::string kETag = "\"17979cfe4510b280-64\"";  // nanoseconds and size, in hex

// The bytes run from '0' (48) to 'z' (122), all printable ASCII, and start over at '0' from offset
// 75. The length of 100 is built into the expected ranges, Content-Length values and ETag of the
// tests below.
std::string ClipContent() {
  std::string content;
  for (int i = 0; i < 100; ++i) content += static_cast<char>('0' + i % 75);
  return content;
}

// Each test gets its own folder and its own server on it, so a test may rewrite clip.bin or add
// files without touching the others.
class FileAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The time is set after the write, since writing would stamp the file with the current time
    // and no fixed validator could match.
    SetModified(root_.Write("clip.bin", ClipContent()), kModified, kModifiedNanoseconds);
    server_ = std::make_unique<HandlerServer>(root_.Str());
  }

  // `method` of `target` with the extra header lines given (each ending in CR LF).
  RawResponse Ask(const std::string& method, const std::string& target,
                  const std::string& headers) {
    // Every line in `headers` must bring its own CR LF, because the blank line that ends the
    // header is added only when the text is sent. An empty string gives a plain request.
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers;
    // A POST states an empty body, so the request is complete at the blank line.
    if (method == "POST") text += "Content-Length: 0\r\n";
    return SendRaw(server_->Port(), text + "\r\n", false, std::chrono::seconds(10));
  }

  TempDir root_;
  // Declared after root_ and therefore destroyed before it: the server is gone by the time its
  // folder is.
  std::unique_ptr<HandlerServer> server_;
};

// Three outcomes are told apart: a satisfiable single range gives 206, a well-formed one that
// selects no byte gives 416, and a Range that is malformed, in another unit or made of several
// ranges is ignored and gives 200. Positions are inclusive, so bytes=40-59 is 20 bytes, and
// bytes=-10 starts at 100 - 10 = 90.
TEST_F(FileAnswers, SingleRangesGivePartsAndTheRestTheWholeFile) {
  const std::string content = ClipContent();
  // For a 200 the part is the whole file, first 0 and length 100, so both kinds of answer go
  // through the same body check. The 416 rows leave the loop before these two fields are read.
  struct Case {
    const char* range;
    int status;
    const char* content_range;  // null: no Content-Range
    std::size_t first;          // 206: the part expected
    std::size_t length;
  } cases[] = {
      {"bytes=0-9", 206, "bytes 0-9/100", 0, 10},          // the first bytes
      {"bytes=40-59", 206, "bytes 40-59/100", 40, 20},     // the middle
      {"bytes=-10", 206, "bytes 90-99/100", 90, 10},       // a suffix
      {"bytes=90-", 206, "bytes 90-99/100", 90, 10},       // open-ended
      {"bytes=0-", 206, "bytes 0-99/100", 0, 100},         // what a <video> asks first
      {"bytes=99-99", 206, "bytes 99-99/100", 99, 1},      // the last byte
      {"bytes=95-5000", 206, "bytes 95-99/100", 95, 5},    // the end clipped to the file
      {"bytes=-500", 206, "bytes 0-99/100", 0, 100},       // a suffix longer than the file
      {"BYTES=10-19", 206, "bytes 10-19/100", 10, 10},     // the unit in any case
      {"bytes=10-19, ", 206, "bytes 10-19/100", 10, 10},   // an empty list element
      {"bytes=100-", 416, "bytes */100", 0, 0},            // starts at the end
      {"bytes=100-200", 416, "bytes */100", 0, 0},
      {"bytes=99999999999999999999999-", 416, "bytes */100", 0, 0},  // past any end
      {"bytes=-0", 416, "bytes */100", 0, 0},              // a suffix of nothing
      // Not a range set, or another unit: ignored.
      {"bytes=abc", 200, nullptr, 0, 100},
      {"bytes=9-5", 200, nullptr, 0, 100},
      {"bytes=", 200, nullptr, 0, 100},
      {"bytes=-", 200, nullptr, 0, 100},
      {"bytes=1-2-3", 200, nullptr, 0, 100},
      {"bytes=+1-2", 200, nullptr, 0, 100},
      {"bytes 0-9", 200, nullptr, 0, 100},
      {"items=0-9", 200, nullptr, 0, 100},
      {"bytes=0-9,x", 200, nullptr, 0, 100},
      // Several ranges: the whole file.
      {"bytes=0-9,20-29", 200, nullptr, 0, 100},
      {"bytes=0-0,-1", 200, nullptr, 0, 100},
  };
  for (const auto& c : cases) {
    RawResponse response = Ask("GET", "/clip.bin", std::string("Range: ") + c.range + "\r\n");
    ASSERT_TRUE(response.parsed) << c.range;
    EXPECT_EQ(response.status_code, c.status) << c.range;
    // Comparing optionals makes a null content_range demand that the header is absent; an empty
    // Content-Range line would fail.
    EXPECT_EQ(response.Header("Content-Range"),
              c.content_range ? std::optional<std::string>(c.content_range) : std::nullopt)
        << c.range;
    // Checked before the 416 branch, so refused ranges too must announce that the file can be read
    // in byte ranges.
    EXPECT_EQ(response.Header("Accept-Ranges"), "bytes") << c.range;
    if (c.status == 416) {
      EXPECT_EQ(response.status_line, "HTTP/1.1 416 Range Not Satisfiable");
      EXPECT_EQ(response.Header("Content-Length"), "0") << c.range;
      EXPECT_EQ(response.body, "") << c.range;
      continue;
    }
    EXPECT_EQ(response.Header("Content-Length"), std::to_string(c.length)) << c.range;
    EXPECT_EQ(response.body, content.substr(c.first, c.length)) << c.range;
    EXPECT_EQ(response.Header("Content-Type"), "application/octet-stream") << c.range;
    if (c.status == 206) {
      EXPECT_EQ(response.status_line, "HTTP/1.1 206 Partial Content") << c.range;
    }
  }
}

// If-Range guards a resumed download: a part may be joined to earlier bytes only if the file is
// unchanged. The date must therefore be equal, and one second later fails just as one second
// earlier does, unlike If-Modified-Since, where a later date still counts as a match.
TEST_F(FileAnswers, IfRangeHonoursTheRangeOnlyForTheCurrentFile) {
  const struct {
    std::string if_range;
    int status;
  } cases[] = {
      {kETag, 206},
      {kLastModified, 206},
      {"Tuesday, 14-Nov-23 22:13:20 GMT", 206},  // the same date in RFC 850 form
      {"\"17979cfe4510b280-65\"", 200},          // another file's tag
      {"W/" + kETag, 200},                       // a weak tag never holds
      {"Tue, 14 Nov 2023 22:13:19 GMT", 200},    // another date
      {"Tue, 14 Nov 2023 22:13:21 GMT", 200},
      {"not a validator", 200},
  };
  for (const auto& c : cases) {
    RawResponse response =
        Ask("GET", "/clip.bin", "Range: bytes=10-19\r\nIf-Range: " + c.if_range + "\r\n");
    EXPECT_EQ(response.status_code, c.status) << c.if_range;
    // The body size shows which way the server went: 10 bytes for offsets 10 to 19, or all 100
    // when the validator fails and the Range is dropped.
    EXPECT_EQ(response.body.size(), c.status == 206 ? 10u : 100u) << c.if_range;
  }
}

// HEAD must give the header the same GET would give, so its Content-Length is the 10 bytes of the
// part and not the 100 of the file, although no body follows.
TEST_F(FileAnswers, HeadAndPostWithARange) {
  RawResponse head = Ask("HEAD", "/clip.bin", "Range: bytes=10-19\r\n");
  EXPECT_EQ(head.status_line, "HTTP/1.1 206 Partial Content");
  EXPECT_EQ(head.Header("Content-Range"), "bytes 10-19/100");
  EXPECT_EQ(head.Header("Content-Length"), "10");
  EXPECT_EQ(head.body, "");

  RawResponse head_past = Ask("HEAD", "/clip.bin", "Range: bytes=200-\r\n");
  EXPECT_EQ(head_past.status_code, 416);
  EXPECT_EQ(head_past.Header("Content-Range"), "bytes */100");

  // Ranges are defined for GET only; a POST gets the whole file.
  RawResponse post = Ask("POST", "/clip.bin", "Range: bytes=10-19\r\n");
  EXPECT_EQ(post.status_code, 200);
  EXPECT_EQ(post.body, ClipContent());
}

TEST_F(FileAnswers, EveryFileAnswerCarriesItsValidators) {
  for (const char* method : {"GET", "HEAD", "POST"}) {
    // No Range and no condition is sent: a first, plain request must already hand out the
    // validators that later requests send back.
    RawResponse response = Ask(method, "/clip.bin", "");
    EXPECT_EQ(response.status_code, 200) << method;
    EXPECT_EQ(response.Header("ETag"), kETag) << method;
    EXPECT_EQ(response.Header("Last-Modified"), kLastModified) << method;
    EXPECT_EQ(response.Header("Cache-Control"), "no-cache") << method;
    EXPECT_EQ(response.Header("Accept-Ranges"), "bytes") << method;
  }
  // The lines sit in the header's order: Cache-control after Content-Length,
  // then Date, the tag with the extra lines, Accept-Ranges before Server,
  // Last-Modified last.
  RawResponse response = larkspire::testing::ParseResponse(
      larkspire::testing::WithDateMarked(Ask("HEAD", "/clip.bin", "").raw));
  // The whole list is compared, so an added, missing or moved header line fails here. The date is
  // replaced by a fixed mark first, as it differs from run to run.
  const std::vector<std::string> expected = {
      "Connection: close",       "Content-Type: application/octet-stream",
      "Content-Length: 100",     "Cache-control: no-cache",
      "Date: (now)",             "ETag: " + kETag,
      "Accept-Ranges: bytes",    "Server: Larkspire",
      "Last-Modified: " + kLastModified};
  EXPECT_EQ(response.header_lines, expected);
}

// Tags are compared weakly here, so W/ in front of the current tag still matches, while If-Range
// above refuses it. The tag ending in -65 has the right time and the wrong size (101 instead of
// 100), which shows that both halves count.
TEST_F(FileAnswers, ConditionalRequests) {
  const struct {
    std::string headers;
    int status;
  } cases[] = {
      {"If-None-Match: " + kETag + "\r\n", 304},
      {"If-None-Match: \"other\", " + kETag + "\r\n", 304},      // a list
      {"If-None-Match: \"a,b\",  " + kETag + " ,\"c\"\r\n", 304},  // commas inside tags
      {"If-None-Match: \"other\"\r\nIf-None-Match: " + kETag + "\r\n", 304},  // two lines
      {"If-None-Match: *\r\n", 304},
      {"If-None-Match: W/" + kETag + "\r\n", 304},  // compared weakly
      {"If-None-Match: \"other\"\r\n", 200},
      {"If-None-Match: \"17979cfe4510b280-65\"\r\n", 200},
      {"If-None-Match: 17979cfe4510b280-64\r\n", 200},  // not an entity tag
      {"If-Modified-Since: " + kLastModified + "\r\n", 304},        // equal
      {"If-Modified-Since: Tue, 14 Nov 2023 22:13:19 GMT\r\n", 200},  // older
      {"If-Modified-Since: Wed, 15 Nov 2023 08:00:00 GMT\r\n", 304},  // newer
      {"If-Modified-Since: yesterday\r\n", 200},                      // not a date
      // Both: If-None-Match decides alone.
      {"If-None-Match: \"other\"\r\nIf-Modified-Since: " + kLastModified + "\r\n", 200},
      {"If-None-Match: " + kETag + "\r\nIf-Modified-Since: Mon, 01 Jan 2001 00:00:00 GMT\r\n",
       304},
      // A matching tag wins over a Range as well.
      {"If-None-Match: " + kETag + "\r\nRange: bytes=0-1\r\n", 304},
  };
  for (const auto& c : cases) {
    for (const char* method : {"GET", "HEAD"}) {
      RawResponse response = Ask(method, "/clip.bin", c.headers);
      ASSERT_TRUE(response.parsed) << method << " " << c.headers;
      EXPECT_EQ(response.status_code, c.status) << method << " " << c.headers;
      // Checked for 200 and 304 alike: a client that keeps its copy is told again which version it
      // holds.
      EXPECT_EQ(response.Header("ETag"), kETag) << c.headers;
      EXPECT_EQ(response.Header("Last-Modified"), kLastModified) << c.headers;
      if (c.status == 304) {
        EXPECT_EQ(response.status_line, "HTTP/1.1 304 Not Modified");
        EXPECT_EQ(response.body, "") << c.headers;
        // A 304 describes no content of its own, so both content lines must be absent, not merely
        // zero or empty.
        EXPECT_EQ(response.Header("Content-Length"), std::nullopt) << c.headers;
        EXPECT_EQ(response.Header("Content-Type"), std::nullopt) << c.headers;
      } else if (std::string(method) == "GET") {
        EXPECT_EQ(response.body, ClipContent()) << c.headers;
      }
    }
  }
  // Other methods are never answered 304: a POST gets the file.
  RawResponse post = Ask("POST", "/clip.bin", "If-None-Match: *\r\n");
  EXPECT_EQ(post.status_code, 200);
  EXPECT_EQ(post.body, ClipContent());
}

TEST_F(FileAnswers, AnEditedFileIsSentAgain) {
  RawResponse first = Ask("GET", "/clip.bin", "");
  // Stops the test if the tag is missing, because the next line dereferences the optional.
  ASSERT_TRUE(first.Header("ETag"));
  const std::string tag = *first.Header("ETag");
  // The control step: while the file is untouched its tag gives 304, so the 200 further down can
  // only come from the edit.
  EXPECT_EQ(Ask("GET", "/clip.bin", "If-None-Match: " + tag + "\r\n").status_code, 304);

  // Same size, rewritten within the same second: the tag still changes.
  std::string edited = ClipContent();
  edited[0] = 'X';
  // The size half of the tag stays 64 and Last-Modified stays the same second; only the 1000 ns
  // step tells the versions apart. It raises the time half by hex 3e8, from ...b280 to ...b668.
  // Without setting the time after the write, the current time would make the difference and the
  // test would prove less.
  SetModified(root_.Write("clip.bin", edited), kModified, kModifiedNanoseconds + 1000);
  RawResponse second = Ask("GET", "/clip.bin", "If-None-Match: " + tag + "\r\n");
  EXPECT_EQ(second.status_code, 200);
  EXPECT_EQ(second.body, edited);
  EXPECT_NE(second.Header("ETag"), tag);
}

// Both headers would take effect on a file, the first giving 304 and, without it, the second
// giving 206. Sending them to two listings and a missing path shows that generated pages ignore
// them.
TEST_F(FileAnswers, ListingsAndPagesCarryNoValidators) {
  root_.Mkdir("folder");
  for (const char* target : {"/", "/folder/", "/missing.txt"}) {
    RawResponse response = Ask("GET", target, "If-None-Match: *\r\nRange: bytes=0-1\r\n");
    EXPECT_NE(response.status_code, 304) << target;
    EXPECT_NE(response.status_code, 206) << target;
    for (const char* name : {"ETag", "Last-Modified", "Accept-Ranges", "Content-Range"}) {
      EXPECT_EQ(response.Header(name), std::nullopt) << target << " " << name;
    }
  }
}

TEST_F(FileAnswers, TextFilesAreUtf8AndPagesSaySo) {
  root_.Write("notes.txt", "Ação 日本");
  root_.Write("style.css", "a{}");
  // A charset in the Content-Type header overrides the one in a page's meta element, so adding
  // UTF-8 to this answer would make browsers misread the page. The expected type is bare
  // text/html.
  root_.Write("page.html", "<meta charset=\"iso-8859-1\">");
  root_.Write("image.gif", "GIF89a");
  // The name is not ASCII, so the request below spells its UTF-8 bytes in percent form: Ü is
  // %C3%9C and ï is %C3%AF.
  root_.Mkdir("Ünïcode dir");
  const struct {
    const char* target;
    const char* type;
  } cases[] = {
      {"/notes.txt", "text/plain; charset=UTF-8"},
      {"/style.css", "text/css; charset=UTF-8"},
      {"/page.html", "text/html"},  // HTML names its own encoding
      {"/image.gif", "image/gif"},
      {"/", "text/html; charset=UTF-8"},  // the listing
      {"/%C3%9Cn%C3%AFcode%20dir/", "text/html; charset=UTF-8"},
      {"/missing", "text/html; charset=UTF-8"},    // 404 page
      {"/../outside", "text/html; charset=UTF-8"},  // 400 page
  };
  for (const auto& c : cases) {
    for (const char* method : {"GET", "HEAD"}) {
      RawResponse response = Ask(method, c.target, "");
      EXPECT_EQ(response.Header("Content-Type"), c.type) << method << " " << c.target;
    }
  }
}

// A file of 4 GiB and more, sparse, with marks past the 4 GiB line.
TEST(LargeFileRanges, PartsPastFourGiB) {
  TempDir root;
  // 5368709127 bytes, with the mark at 4294967419. An offset cut to 32 bits would turn the mark's
  // position into 123, where the file holds only zeros, so the body check would catch it.
  constexpr std::uint64_t kSize = (5ull << 30) + 7;
  constexpr std::uint64_t kMarkAt = (4ull << 30) + 123;
  const std::string mark = "PAST-FOUR-GIB";
  const std::string tail = "TAIL";
  {
    auto path = root.Path() / "big.bin";
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Extending the file this way writes no data: the gap reads as zeros and, where the file
    // system supports holes, takes up next to no disk space.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
    ASSERT_EQ(::pwrite(fd, mark.data(), mark.size(), static_cast<off_t>(kMarkAt)),
              static_cast<ssize_t>(mark.size()));
    // The last four bytes, offsets 5368709123 to 5368709126, so that a suffix range and an
    // open-ended one have something to find at the very end.
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(kSize - tail.size())),
              static_cast<ssize_t>(tail.size()));
    ::close(fd);
  }
  HandlerServer server(root.Str());
  const std::string size = std::to_string(kSize);
  // Each part is a few bytes long, so a correct answer never sends the gigabytes between. The 13
  // bytes of the mark are offsets 4294967419 to 4294967431; the last case starts two bytes before
  // the tail and so begins with two zeros from the gap.
  const struct {
    std::string range;
    std::string content_range;
    std::string body;
  } cases[] = {
      {"bytes=" + std::to_string(kMarkAt) + "-" + std::to_string(kMarkAt + mark.size() - 1),
       "bytes " + std::to_string(kMarkAt) + "-" + std::to_string(kMarkAt + mark.size() - 1) +
           "/" + size,
       mark},
      {"bytes=-4", "bytes " + std::to_string(kSize - 4) + "-" + std::to_string(kSize - 1) + "/" +
                       size,
       tail},
      {"bytes=" + std::to_string(kSize - 6) + "-",
       "bytes " + std::to_string(kSize - 6) + "-" + std::to_string(kSize - 1) + "/" + size,
       std::string(2, '\0') + tail},
  };
  for (const auto& c : cases) {
    RawResponse response = SendRaw(
        server.Port(), "GET /big.bin HTTP/1.1\r\nHost: h\r\nRange: " + c.range + "\r\n\r\n");
    EXPECT_EQ(response.status_code, 206) << c.range;
    EXPECT_EQ(response.Header("Content-Range"), c.content_range) << c.range;
    EXPECT_EQ(response.Header("Content-Length"), std::to_string(c.body.size())) << c.range;
    EXPECT_EQ(response.body, c.body) << c.range;
  }
  // The size itself is the first offset outside the file, since the last byte is at size - 1. The
  // same limit as bytes=100- on the small file must hold beyond 32 bits, with the full size
  // reported.
  RawResponse past = SendRaw(server.Port(),
                              "GET /big.bin HTTP/1.1\r\nHost: h\r\nRange: bytes=" + size + "-\r\n\r\n");
  EXPECT_EQ(past.status_code, 416);
  EXPECT_EQ(past.Header("Content-Range"), "bytes */" + size);
}

}  // namespace
}  // namespace larkspire::handler
