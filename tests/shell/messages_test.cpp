#include "shell/messages.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace larkspire::shell {
namespace {

// What a failed bind tells the user: the cause, and what to change where
// when the profile can mend it.
TEST(ShellMessagesTest, ABindFailureSaysWhatToChangeInWhichProfile) {
  const struct {
    int error_number;
    const char* address;
    std::uint16_t port;
    const char* text;
  } cases[] = {
      {EADDRINUSE, "", 8080, "Could not bind socket. Address and port are already in use."},
      {EACCES, "", 80,
       "Could not listen on port 80: permission denied (ports below 1024 need administrator "
       "rights; choose a port of 1024 or above in [demo] of /etc/l.ini)."},
      // Not the port's fault: nothing to advise.
      {EACCES, "", 8080, "Could not listen on port 8080: permission denied."},
      {EADDRNOTAVAIL, "192.0.2.1", 8080,
       "Could not listen on 192.0.2.1 port 8080: address not available (it is no address of "
       "this machine; choose one it has in [demo] of /etc/l.ini)."},
      {ENOBUFS, "", 8080, "Could not listen on port 8080: no buffer space available."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BindFailureText(http::BindError(c.error_number, c.address, c.port), "demo",
                              "/etc/l.ini"),
              c.text)
        << c.error_number << " " << c.port;
  }
}

}  // namespace
}  // namespace larkspire::shell
