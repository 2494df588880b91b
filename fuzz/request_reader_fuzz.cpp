// The request reader over arbitrary bytes: it either gives a request record
// or rejects the input (the connection is then closed), and the result is
// the same however the bytes are split into pieces on their way in: pieces
// of one size for the blocking reader, pieces of random sizes for the
// resumable head reader the event loop feeds.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "http/head_reader.h"
#include "http/request_reader.h"

namespace {

using larkspire::http::HeadReader;
using larkspire::http::ReadRequest;
using larkspire::http::ReadStatus;
using larkspire::http::StringByteSource;
using larkspire::http::Request;

struct Outcome {
  bool accepted = false;
  Request request;
  std::string sent;  // an interim answer such as "100 Continue"
};

Outcome Read(std::string_view input, std::size_t piece) {
  Outcome outcome;
  StringByteSource source(input, piece);
  outcome.accepted = ReadRequest(source, outcome.request).status == larkspire::http::ReadStatus::kRequest;
  outcome.sent = source.Sent();
  return outcome;
}

std::string_view BodyOf(const Request& request) {
  return request.body ? request.body->View() : std::string_view();
}

bool SameRecord(const Request& a, const Request& b) {
  return a.method == b.method && a.uri == b.uri && a.path == b.path &&
         a.query == b.query && BodyOf(a) == BodyOf(b) &&
         a.protocol_version == b.protocol_version &&
         a.host == b.host && a.content_type == b.content_type &&
         a.content_length == b.content_length && a.auth_user == b.auth_user &&
         a.auth_password == b.auth_password && a.headers.Lines() == b.headers.Lines() &&
         (a.body != nullptr) == (b.body != nullptr);
}

void CheckRecord(const Request& request, std::size_t input_size) {
  for (char c : request.method) FUZZ_CHECK(c < 'a' || c > 'z');
  FUZZ_CHECK(request.protocol_version == "HTTP/1.0" || request.protocol_version == "HTTP/1.1");
  FUZZ_CHECK(request.content_length >= -1);
  const std::string_view body = BodyOf(request);
  if (request.content_length >= 0) {
    FUZZ_CHECK(body.size() == static_cast<std::uint64_t>(request.content_length));
  } else {
    FUZZ_CHECK(body.empty());
  }
  FUZZ_CHECK(body.size() <= input_size);
  FUZZ_CHECK((request.body != nullptr) == !body.empty());
  FUZZ_CHECK(request.body == nullptr || request.body->Position() == 0);
  FUZZ_CHECK(request.headers.Count() <= larkspire::http::kMaxHeaderLines);
  for (const std::string& line : request.headers.Lines()) {
    FUZZ_CHECK(line.size() <= larkspire::http::kMaxLineLength);
    FUZZ_CHECK(line.find('\n') == std::string::npos);
  }
}

struct HeadOutcome {
  ReadStatus status = ReadStatus::kRejected;
  int refusal_status = 0;
  std::size_t end = 0;  // where the head reader stopped taking bytes
  Request request;
};

// Feeds the head reader pieces of 1 to 97 bytes, their sizes drawn from
// `seed`; one piece of everything for seed 0.
HeadOutcome ReadHead(std::string_view input, std::uint32_t seed) {
  HeadOutcome outcome;
  HeadReader reader;
  std::uint32_t state = seed;
  while (!reader.Done() && outcome.end < input.size()) {
    std::size_t piece = input.size() - outcome.end;
    if (seed != 0) {
      state = state * 1103515245u + 12345u;
      piece = std::min<std::size_t>(piece, 1 + (state >> 16) % 97);
    }
    const std::size_t taken = reader.Feed(input.substr(outcome.end, piece));
    FUZZ_CHECK(taken <= piece);
    FUZZ_CHECK(reader.Done() || taken == piece);
    outcome.end += taken;
  }
  reader.EndOfInput();
  outcome.status = reader.Status();
  outcome.refusal_status = reader.RefusalStatus();
  outcome.request = std::move(reader.Parsed());
  return outcome;
}

void CheckHeads(std::string_view input, std::uint32_t seed) {
  const HeadOutcome whole = ReadHead(input, 0);
  const HeadOutcome pieces = ReadHead(input, seed);
  FUZZ_CHECK(whole.status == pieces.status);
  FUZZ_CHECK(whole.refusal_status == pieces.refusal_status);
  if (whole.status == ReadStatus::kRequest) {
    // The head ends at the same byte (a refused one may be seen wrong
    // sooner in smaller pieces).
    FUZZ_CHECK(whole.end == pieces.end);
    FUZZ_CHECK(whole.end <= larkspire::http::kMaxHeadBytes);
    FUZZ_CHECK(SameRecord(whole.request, pieces.request));
  }
  // The blocking reader reads heads through the same reader.
  StringByteSource source(input);
  Request request;
  const ReadStatus blocking = ReadRequest(source, request).status;
  if (whole.status != ReadStatus::kRequest) FUZZ_CHECK(blocking == whole.status);
}

}  // namespace

// The first byte chooses the size of the pieces the input arrives in.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t piece = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  CheckHeads(input, 1 + data[0] * 2654435761u);
  Outcome whole = Read(input, input.size() + 1);
  Outcome pieces = Read(input, piece);
  FUZZ_CHECK(whole.accepted == pieces.accepted);
  FUZZ_CHECK(whole.sent == pieces.sent);
  if (!whole.accepted) return 0;
  FUZZ_CHECK(SameRecord(whole.request, pieces.request));
  CheckRecord(whole.request, input.size());
  return 0;
}
