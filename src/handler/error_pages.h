#pragma once
// The built-in error pages.

#include <string>
#include <string_view>

namespace larkspire::handler {

inline constexpr std::string_view kBadRequestPage =
    "<HTML><HEAD><TITLE>400 Bad Request</TITLE></HEAD><BODY><H1>Bad Request</H1>Your browser "
    "sent a request that this server could not understand.<P><HR><ADDRESS>larkspire by "
    "QUON</ADDRESS></BODY></HTML>";

inline constexpr std::string_view kNotFoundPage =
    "<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD><BODY><H1>Not Found</H1>The requested "
    "document was not found on this server.<P><HR><ADDRESS>larkspire by "
    "QUON</ADDRESS></BODY></HTML>";

// The answer to a method this server does not carry out on the document.
inline constexpr std::string_view kMethodNotAllowedPage =
    "<HTML><HEAD><TITLE>405 Method Not Allowed</TITLE></HEAD><BODY><H1>Method Not Allowed</H1>"
    "The requested method is not allowed for this document.<P><HR><ADDRESS>larkspire by "
    "QUON</ADDRESS></BODY></HTML>";

// The answer to a file or folder that exists but cannot be read: nothing
// of its path.
inline constexpr std::string_view kForbiddenPage =
    "<HTML><HEAD><TITLE>403 Forbidden</TITLE></HEAD><BODY><H1>Forbidden</H1>You don't have "
    "permission to read this document on this server.<P><HR><ADDRESS>larkspire by "
    "QUON</ADDRESS></BODY></HTML>";

// The answer to a request that names a host this server does not serve
// (error_pages.cpp): `host_name` escaped.
std::string BlockedHostPage(std::string_view host_name);

// The answer to a request for a script while the PHP engine is not active:
// `reason` escaped.
std::string PhpUnavailablePage(std::string_view reason);

// The answer to a script whose worker process ended before it answered.
inline constexpr std::string_view kBadGatewayPage =
    "<HTML><HEAD><TITLE>502 Bad Gateway</TITLE></HEAD><BODY><H1>Bad Gateway</H1>The script "
    "ended before it answered.<P><HR><ADDRESS>larkspire by QUON</ADDRESS></BODY></HTML>";

// The answer to a script while too many wait for a free worker process.
inline constexpr std::string_view kServiceUnavailablePage =
    "<HTML><HEAD><TITLE>503 Service Unavailable</TITLE></HEAD><BODY><H1>Service "
    "Unavailable</H1>Too many scripts are waiting to run. Try again shortly.<P><HR><ADDRESS>"
    "larkspire by QUON</ADDRESS></BODY></HTML>";

}  // namespace larkspire::handler
