#include "http/response_info.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>
#include <stdexcept>

#include "http/byte_range.h"
#include "http/context.h"
#include "http/mime_table.h"
#include "http/reason_phrases.h"
#include "http/validators.h"
#include "platform/opened_file.h"
#include "platform/text.h"

namespace larkspire::http {

namespace {

// The entry the path names now is the file already open: opening it again
// would give the same bytes and succeed.
bool same_file(const struct stat& opened, const struct stat& now) {
  return opened.st_dev == now.st_dev && opened.st_ino == now.st_ino &&
         opened.st_mode == now.st_mode && opened.st_uid == now.st_uid &&
         opened.st_gid == now.st_gid;
}

void add_line(std::string& text, std::string_view name, std::string_view value) {
  if (value.empty()) return;
  text.append(name).append(": ").append(value).append("\r\n");
}

// Dates count as set only after the zero of the date-time scale,
// 30 December 1899.
void add_date(std::string& text, std::string_view name, const TDateTime& moment) {
  using namespace std::chrono;
  constexpr sys_days kZeroDate = year(1899) / December / 30;
  if (moment && *moment > kZeroDate) add_line(text, name, FormatRfc1123Date(*moment));
}

// The server alone frames the answer: these lines from the custom ones
// would contradict the framing it writes.
bool is_framing_line(std::string_view line) {
  std::string_view name = TIdHeaderList::NameOf(line);
  return platform::iequals(name, "Content-Length") || platform::iequals(name, "Transfer-Encoding") ||
         platform::iequals(name, "Connection");
}

// A typed field whose header the custom lines already carry is not written
// again: the custom line is the text as its author sent it.
bool has_custom(const TIdHeaderList& custom, std::string_view name) {
  return custom.IndexOfName(name).has_value();
}

// The name of the cookie a "Set-Cookie" custom line sets; none for other lines.
std::optional<std::string> custom_cookie_name(std::string_view line) {
  if (!platform::iequals(TIdHeaderList::NameOf(line), "Set-Cookie")) return std::nullopt;
  return TIdCookie::FromSetCookieText(TIdHeaderList::ValueOf(line)).Name;
}

}  // namespace

TIdHTTPResponseInfo::TIdHTTPResponseInfo(const TIdMimeTable& mime_table,
                                         std::string server_software, bool head_request)
    : Server(std::move(server_software)), mime_table_(mime_table), head_request_(head_request) {}

void TIdHTTPResponseInfo::SetStatusCode(int code) {
  status_code_ = code;
  response_text_ = ReasonPhrase(code);
}

void TIdHTTPResponseInfo::SetStatus(int code, std::string_view reason) {
  status_code_ = code;
  response_text_ = reason;
}

void TIdHTTPResponseInfo::RedirectTo(const std::string& url) {
  SetStatusCode(302);
  Location = url;
}

std::string TIdHTTPResponseInfo::HeaderText() const {
  std::string text = "HTTP/1.1 " + std::to_string(status_code_) + " " + response_text_ + "\r\n";
  add_line(text, "Connection", Connection);
  add_line(text, "Content-Version", ContentVersion);
  add_line(text, "Content-Encoding", ContentEncoding);
  add_line(text, "Content-Language", ContentLanguage);
  add_line(text, "Content-Type", ContentType);
  if (ContentLength && *ContentLength >= 0) {
    add_line(text, "Content-Length", std::to_string(*ContentLength));
  } else if (!TextBody.empty()) {
    add_line(text, "Content-Length", std::to_string(TextBody.size()));
  } else if (BodyStream) {
    add_line(text, "Content-Length", std::to_string(BodyStream->Size()));
  }
  add_line(text, "Cache-control", CacheControl);
  if (!has_custom(CustomHeaders, "Date")) add_date(text, "Date", Date);
  if (!has_custom(CustomHeaders, "Expires")) add_date(text, "Expires", Expires);
  if (!has_custom(CustomHeaders, "Pragma")) add_line(text, "Pragma", Pragma);
  std::vector<std::string> custom_cookies;
  for (const auto& line : CustomHeaders.Lines()) {
    if (is_framing_line(line)) continue;
    if (auto name = custom_cookie_name(line)) custom_cookies.push_back(std::move(*name));
    text.append(line).append("\r\n");
  }
  add_line(text, "Content-Range", ContentRange);
  add_line(text, "Accept-Ranges", AcceptRanges);
  add_line(text, "Server", Server);
  if (!has_custom(CustomHeaders, "Location")) add_line(text, "Location", Location);
  if (!has_custom(CustomHeaders, "Last-Modified")) add_date(text, "Last-Modified", LastModified);
  for (const auto& cookie : OutCookies.Items()) {
    if (std::find(custom_cookies.begin(), custom_cookies.end(), cookie.Name) != custom_cookies.end()) {
      continue;
    }
    text.append("Set-Cookie: ").append(cookie.SetCookieText()).append("\r\n");
  }
  text.append("\r\n");
  return text;
}

void TIdHTTPResponseInfo::WriteResponse(TIdContext& context) {
  if (header_written_) return;
  std::string header = HeaderText();
  header_written_ = true;
  std::string_view body;
  if (!TextBody.empty()) {
    body = TextBody;
  } else if (BodyStream) {
    body = BodyStream->View();
  }
  // A response to HEAD carries the header of the same GET, never its body.
  if (head_request_) body = {};
  context.Write(header, body);
  BodyStream.reset();
}

void TIdHTTPResponseInfo::SendFile(TIdContext& context, const std::string& file_path,
                                   const FileRequest& request) {
  if (ContentType.empty()) ContentType = with_text_charset(mime_table_.LookupMimeType(file_path));
  auto file = std::make_unique<platform::OpenedFile>(file_path);
  const std::uint64_t size = file->Size();
  const FileValidators validators = validators_of(file->Status());
  LastModified = validators.last_modified;
  CustomHeaders.Add("ETag: " + validators.etag);
  CacheControl = "no-cache";
  AcceptRanges = "bytes";

  // If-None-Match, when present, decides alone (RFC 9110 §13.2.2).
  bool not_modified = false;
  if (request.conditional) {
    not_modified = request.if_none_match.empty()
                       ? not_modified_since(request.if_modified_since, validators.last_modified)
                       : none_match_hits(request.if_none_match, validators.etag);
  }
  RangeChoice range;
  if (request.conditional && !not_modified && !request.range.empty() &&
      (request.if_range.empty() || if_range_holds(request.if_range, validators))) {
    range = choose_range(request.range, size);
  }
  if (not_modified || range.kind == RangeChoice::Kind::Unsatisfiable) {
    // No body: the header says what the client has or could have asked for.
    ContentType.clear();
    if (not_modified) {
      SetStatusCode(304);
      ContentLength.reset();
    } else {
      SetStatus(416, "Range Not Satisfiable");
      ContentRange = range.ContentRange(size);
      ContentLength = 0;
    }
    return;  // the server component writes the header
  }
  std::uint64_t offset = 0;
  std::uint64_t length = size;
  if (range.kind == RangeChoice::Kind::Part) {
    SetStatusCode(206);
    ContentRange = range.ContentRange(size);
    offset = range.first;
    length = range.length;
  }
  ContentLength = static_cast<std::int64_t>(length);
  // A response to HEAD, or an empty file, has no bytes after the header:
  // the server component writes it as for any other answer.
  if (head_request_ || length == 0) return;
  std::string header = HeaderText();
  header_written_ = true;
  context.WritePart(header);  // held back briefly to share packets with the file
  // The bytes come from the entry the path names once the header is out:
  // none when it has gone, another file's when it was replaced.
  struct stat now {};
  if (::stat(file_path.c_str(), &now) != 0) {
    throw std::runtime_error("File \"" + file_path + "\" not found");
  }
  if (!same_file(file->Status(), now)) file = std::make_unique<platform::OpenedFile>(file_path);
  // The header has promised `length` bytes: a file that ends sooner has
  // shrunk since, and the connection must end rather than look complete.
  if (context.SendFileRange(file->Descriptor(), offset, length) != length) {
    throw std::runtime_error("File \"" + file_path + "\" ended before its length");
  }
}

}  // namespace larkspire::http
