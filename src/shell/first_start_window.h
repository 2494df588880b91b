#pragma once
// The window of a first start with a display: it offers to create the
// user's configuration file with one profile (a folder chosen in a folder
// dialog, a free port, listen=localhost) that the program then serves.

#include <cstdint>
#include <string>

namespace larkspire::shell {

// Shows the window and waits for the user's answer: "Create and serve"
// writes `user_file` (WriteNewFile, never over a file that exists) with
// the folder and port chosen; Cancel, or closing the window, writes
// nothing. `home` gives the folder offered (DefaultServedFolder), `port`
// the port. A folder that does not exist, or a file that cannot be
// written, is said in a box and the window stays.
void OfferFirstStart(const std::string& user_file, const std::string& home, std::uint16_t port);

// The first port the window tries: kFirstStartPort, or the value of
// LARKSPIRE_FIRST_START_PORT when it is a port number (for tests, which
// must not take a fixed port).
std::uint16_t FirstStartPortToTry();

}  // namespace larkspire::shell
