#pragma once
// Turning the header lines a script sent into the response's fields.

#include <cstdint>
#include <optional>

#include "http/response.h"

namespace larkspire::php {

// Maps the lines a script sent (script_lines, as the engine sent them, in
// order) onto the response: a line that cannot stand in a header block
// (empty, blank, without a name before its colon, or broken by CR or LF)
// is dropped, a Location line makes the status 302, a
// "LastModified" line whose value reads as an Internet date sets the
// Last-Modified date (a "Last-Modified" line is only written as sent), the
// first status line ("HTTP/1.x CODE ...") sets the status, the first
// Content-type line the content type; those two kinds of line are taken
// out, and every other line becomes an extra header, written once as sent.
void MapScriptHeaders(http::Response& response);

// The length a script's Content-Length lines give (among the extra
// headers, once mapped): a decimal count, the same in every such line;
// none without one, or when a line says otherwise.
std::optional<std::int64_t> ScriptContentLength(const http::HeaderLines& lines);

}  // namespace larkspire::php
