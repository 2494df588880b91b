#pragma once
// Turning the header lines a script sent into the response's fields.

#include "http/response_info.h"

namespace larkspire::php {

// Reads the response's HeaderLines (as the engine sent them, in order) and
// sets OutCookies, Location, Pragma, Date, Expires, LastModified,
// ContentType, StatusCode and CustomHeaders from them. The Content-type
// line and the status lines are removed from HeaderLines; what is left
// becomes CustomHeaders. A Date, Expires or LastModified value that does not
// read as an Internet date leaves its field zero.
void MapScriptHeaders(http::TIdHTTPResponseInfo& response);

}  // namespace larkspire::php
