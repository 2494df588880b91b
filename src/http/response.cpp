#include "http/response.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "http/byte_range.h"
#include "http/mime_types.h"
#include "http/reason_phrases.h"
#include "http/validators.h"
#include "platform/opened_file.h"
#include "platform/text.h"

namespace larkspire::http {

namespace {

void AddLine(std::string& text, std::string_view name, std::string_view value) {
  if (value.empty()) return;
  // A value with a line break in it is never written.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return;
  text.append(name).append(": ").append(value).append("\r\n");
}

// Dates count as set only after the zero of the date-time scale,
// 30 December 1899.
void AddDate(std::string& text, std::string_view name, const OptionalTime& moment) {
  using namespace std::chrono;
  constexpr sys_days kZeroDate = year(1899) / December / 30;
  if (moment && *moment > kZeroDate) AddLine(text, name, FormatRfc1123Date(*moment));
}

// The server alone frames the answer: these lines from the extra ones
// would contradict the framing it writes.
bool IsFramingLine(std::string_view line) {
  std::string_view name = HeaderLines::NameOf(line);
  return platform::EqualsIgnoringCase(name, "Content-Length") ||
         platform::EqualsIgnoringCase(name, "Transfer-Encoding") ||
         platform::EqualsIgnoringCase(name, "Connection");
}

bool Named(std::string_view line, std::string_view name) {
  return platform::EqualsIgnoringCase(HeaderLines::NameOf(line), name);
}

// A field whose header the extra lines already carry is not written
// again: the extra line is the text as its author sent it.
bool HasExtra(const HeaderLines& extra, std::string_view name) {
  return extra.IndexOfName(name).has_value();
}

}  // namespace

FileBody::FileBody() = default;
FileBody::~FileBody() = default;
FileBody::FileBody(FileBody&&) noexcept = default;
FileBody& FileBody::operator=(FileBody&&) noexcept = default;

Response::Response(std::string server_software_text)
    : server_software(std::move(server_software_text)) {}
Response::~Response() = default;
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;

Response InternalErrorResponse(std::string server_software, std::string message) {
  Response response(std::move(server_software));
  response.SetStatus(500);
  // The message may quote a file's name or the request: as plain text it
  // is shown, never run as a page's markup.
  response.content_type = kPlainTextType;
  response.body = std::move(message);
  return response;
}

void Response::SetStatus(int code) {
  status_ = code;
  reason_ = ReasonPhrase(code);
}

void Response::SetStatus(int code, std::string_view reason) {
  status_ = code;
  reason_ = reason;
}

void Response::Redirect(const std::string& url) {
  SetStatus(302);
  location = url;
}

std::string Response::HeaderText(BodyFraming framing) const {
  std::string text = "HTTP/1.1 " + std::to_string(status_) + " " + reason_ + "\r\n";
  AddLine(text, "Connection", "close");
  const bool content = !StatusForbidsContent();
  if (content) AddLine(text, "Content-Type", content_type);
  if (!content) {
    // Neither a length nor a type: there is no content to describe.
  } else if (framing == BodyFraming::kChunked) {
    AddLine(text, "Transfer-Encoding", "chunked");
  } else if (framing == BodyFraming::kClose) {
    // The close ends the body.
  } else if (content_length && *content_length >= 0) {
    AddLine(text, "Content-Length", std::to_string(*content_length));
  } else if (!body.empty()) {
    AddLine(text, "Content-Length", std::to_string(body.size()));
  } else if (body_stream) {
    AddLine(text, "Content-Length", std::to_string(body_stream->Size()));
  }
  AddLine(text, "Cache-control", cache_control);
  const auto& extra = extra_headers.Lines();
  const bool own_date = std::any_of(extra.begin(), extra.end(), [](const std::string& line) {
    return Named(line, "Date") && HeaderLines::IsWritable(line);
  });
  if (!own_date) AddLine(text, "Date", CurrentHttpDate());
  bool date_written = false;
  for (const auto& line : extra) {
    if (IsFramingLine(line) || !HeaderLines::IsWritable(line)) continue;
    if (!content && Named(line, "Content-Type")) continue;
    if (Named(line, "Date")) {
      // The extra Date replaces the server's, once.
      if (date_written) continue;
      date_written = true;
    }
    text.append(line).append("\r\n");
  }
  AddLine(text, "Content-Range", content_range);
  AddLine(text, "Accept-Ranges", accept_ranges);
  AddLine(text, "Server", server_software);
  if (!HasExtra(extra_headers, "Location")) AddLine(text, "Location", location);
  if (!HasExtra(extra_headers, "Last-Modified")) AddDate(text, "Last-Modified", last_modified);
  text.append("\r\n");
  return text;
}

std::string_view Response::BodyInMemory() const {
  if (!body.empty()) return body;
  if (body_stream) return body_stream->View();
  return {};
}

void Response::SetFile(const std::string& file_path, const FileRequest& request) {
  SetFile(file_path, request, nullptr);
}

void Response::SetFile(const std::string& file_path, const FileRequest& request,
                       std::unique_ptr<platform::OpenedFile> opened) {
  auto file = opened ? std::move(opened) : std::make_unique<platform::OpenedFile>(file_path);
  const std::uint64_t size = file->Size();
  const FileValidators validators = ValidatorsOf(file->Status());
  last_modified = validators.last_modified;
  extra_headers.Add("ETag: " + validators.etag);
  cache_control = "no-cache";
  accept_ranges = "bytes";

  // If-None-Match, when present, decides alone (RFC 9110 §13.2.2).
  bool not_modified = false;
  if (request.conditional) {
    not_modified = request.if_none_match.empty()
                       ? NotModifiedSince(request.if_modified_since, validators.last_modified)
                       : NoneMatchHits(request.if_none_match, validators.etag);
  }
  RangeChoice range;
  if (request.conditional && !not_modified && !request.range.empty() &&
      (request.if_range.empty() || IfRangeHolds(request.if_range, validators))) {
    range = ChooseRange(request.range, size);
  }
  if (not_modified || range.kind == RangeChoice::Kind::kUnsatisfiable) {
    // No body: the header says what the client has or could have asked for.
    content_type.clear();
    if (not_modified) {
      SetStatus(304);
      content_length.reset();
    } else {
      SetStatus(416, "Range Not Satisfiable");
      content_range = range.ContentRange(size);
      content_length = 0;
    }
    return;
  }
  auto part = std::make_unique<FileBody>();
  part->path = file_path;
  part->length = size;
  if (range.kind == RangeChoice::Kind::kPart) {
    SetStatus(206);
    content_range = range.ContentRange(size);
    part->offset = range.first;
    part->length = range.length;
  }
  content_length = static_cast<std::int64_t>(part->length);
  part->file = std::move(file);
  file_ = std::move(part);
}

}  // namespace larkspire::http
