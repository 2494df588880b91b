#include "handler/error_pages.h"

#include "handler/html_escape.h"

namespace larkspire::handler {

namespace {

// A page in the style of the 404 page, its one sentence `before`, the
// escaped `text` and `after`.
std::string PageWith(std::string_view title, std::string_view heading, std::string_view before,
                     std::string_view text, std::string_view after) {
  std::string page = "<HTML><HEAD><TITLE>";
  page.append(title).append("</TITLE></HEAD><BODY><H1>").append(heading).append("</H1>");
  page.append(before);
  AppendHtmlEscaped(page, text);
  page.append(after).append("<P><HR><ADDRESS>larkspire by QUON</ADDRESS></BODY></HTML>");
  return page;
}

}  // namespace

std::string BlockedHostPage(std::string_view host_name) {
  return PageWith("403 Forbidden", "Forbidden", "Blocked request: the host name ", host_name,
                  " is not allowed here.");
}

std::string PhpUnavailablePage(std::string_view reason) {
  return PageWith("503 Service Unavailable", "Service Unavailable",
                  "PHP is not available: ", reason, ".");
}

}  // namespace larkspire::handler
