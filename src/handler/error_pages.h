#pragma once
// The two built-in error pages.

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

}  // namespace larkspire::handler
