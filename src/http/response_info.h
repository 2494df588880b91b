#pragma once
// The response record: what the handler fills and the server component writes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http/cookies.h"
#include "http/dates.h"
#include "http/file_request.h"
#include "http/header_list.h"
#include "http/stream.h"

namespace larkspire::http {

class TIdContext;
class TIdMimeTable;

class TIdHTTPResponseInfo {
 public:
  // Status 200 "OK", ContentType "text/html", ContentLength unset, no body.
  // `head_request`: the response answers HEAD, so no body bytes are written.
  TIdHTTPResponseInfo(const TIdMimeTable& mime_table, std::string server_software,
                      bool head_request);

  int StatusCode() const { return status_code_; }
  // Also sets the reason phrase from the table of reason phrases.
  void SetStatusCode(int code);
  // Sets the code with a reason phrase of its own (for answers whose phrase
  // the table lacks or words otherwise).
  void SetStatus(int code, std::string_view reason);
  const std::string& ResponseText() const { return response_text_; }

  std::string TextBody;
  std::unique_ptr<TStream> BodyStream;  // owned; released after sending
  std::string ContentType = "text/html";
  std::optional<std::int64_t> ContentLength;  // unset: the body's length
  std::string Connection = "close";
  std::string ContentVersion;
  std::string ContentEncoding;
  std::string ContentLanguage;
  std::string CacheControl;
  TDateTime Date;
  TDateTime Expires;
  std::string Pragma;
  TIdHeaderList CustomHeaders;  // extra header lines, written as they stand
  std::string ContentRange;
  std::string AcceptRanges;
  std::string Server;           // ServerSoftware of the server component
  std::string Location;
  TDateTime LastModified;
  TIdCookies OutCookies;
  TIdHeaderList HeaderLines;    // raw lines collected from a script

  // Status 302 and Location.
  void RedirectTo(const std::string& url);

  // Sends a file as the body: sets ContentType (when empty: the table's
  // type, with the charset of text types), ContentLength, the validators
  // (Last-Modified, ETag), Cache-Control "no-cache" and Accept-Ranges,
  // writes the header, then the file's bytes. What `request` asks turns
  // the answer into 304 (not modified: no body), 206 (one range: those
  // bytes, with Content-Range) or 416 (a range past the end). An answer
  // without bytes to send (HEAD, 304, 416, an empty file) is only filled
  // in: the server component writes it.
  // Throws "Cannot open file "%s". %s" before anything is written, or
  // "File "%s" not found" after the header when the file has gone.
  void SendFile(TIdContext& context, const std::string& file_path,
                const FileRequest& request = {});

  // The header block: status line, header lines, empty line.
  std::string HeaderText() const;
  bool HeaderHasBeenWritten() const { return header_written_; }
  // Writes the header block (with the body when it is in memory) and then
  // the body. Called by the server component after the handler returns,
  // unless SendFile already wrote the response.
  void WriteResponse(TIdContext& context);

  bool IsHeadRequest() const { return head_request_; }
  const TIdMimeTable& MimeTable() const { return mime_table_; }

 private:
  const TIdMimeTable& mime_table_;
  bool head_request_;
  int status_code_ = 200;
  std::string response_text_ = "OK";
  bool header_written_ = false;
};

}  // namespace larkspire::http
