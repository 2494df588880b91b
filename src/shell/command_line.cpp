/*
 * Turns the command line into one of three requests and builds the texts printed for it: the
 * warning for an ignored argument, the usage and the versions. The functions share no state and
 * print nothing themselves; each returns its answer, so output and exit are left to the caller.
 * The paths and the facts about the engine come in as arguments.
 */
#include "shell/command_line.h"

#include "platform/program_path.h"

namespace larkspire::shell {

// Compares whole arguments, so "--help=all" or "-hV" matches nothing. The loop stops at the first
// match: for "x -v -h" the answer is kVersion, and "-h" is not looked at.
CommandLineRequest ReadCommandLine(const std::vector<std::string>& arguments) {
  for (const auto& argument : arguments) {
    if (argument == "--help" || argument == "-h") return CommandLineRequest::kHelp;
    if (argument == "--version" || argument == "-V" || argument == "-v") {
      return CommandLineRequest::kVersion;
    }
  }
  // Reached with an empty list too, so a start without arguments serves.
  return CommandLineRequest::kRun;
}

// The line comes without a line break at its end, unlike the usage and version texts below.
std::string IgnoredArgumentLine(const std::string& argument) {
  return "larkspire: argument " + argument +
         " ignored (larkspire reads only -h/--help and -V/--version)";
}

std::string UsageText(const std::string& program_file, const std::string& config_home) {
  // With no known folder the variable's name is shown in place of a path. Otherwise
  // "/home/ana/.config" gives "/home/ana/.config/larkspire/larkspire.ini", the same path
  // UserConfigurationFile builds in first_start.cpp; the two must stay alike.
  const std::string user_file = config_home.empty()
                                    ? std::string("$XDG_CONFIG_HOME/larkspire/larkspire.ini")
                                    : config_home + "/larkspire/larkspire.ini";
  // The keys, defaults and ranges below are plain text, not taken from the code that reads a
  // profile, so a change there needs one here. Neither path is checked for existence.
  return "Usage: larkspire [-h | --help | -V | -v | --version]\n"
         "\n"
         "A desktop HTTP server in the notification area: it serves the files of one\n"
         "folder on one port and runs its .php files in the PHP engine (libphp.so).\n"
         "It reads no other argument.\n"
         "\n"
         "Configuration, read at start and at every profile switch:\n"
         "  " +
         platform::ConfigurationFilePath(program_file) +
         "\n"
         "  else " +
         user_file +
         "\n"
         "With neither, a window offers to create the second (with a display), or\n"
         "an example to copy into it is printed.\n"
         "One [section] per profile, chosen from the tray menu; a file with one\n"
         "section only is read when it is named [default]. The keys of a profile:\n"
         "  porta=PORT        the port (default 80)\n"
         "  root=FOLDER       the document root (default the program's folder; ~/ is\n"
         "                    the home folder)\n"
         "  fallback=FILE     the .php file under the root run for paths that name\n"
         "                    nothing\n"
         "  log=on|off        one line per request on standard error, without a\n"
         "                    display (default on)\n"
         "  maxbody=SIZE      the longest request body: bytes, or with K, M or G\n"
         "  listen=ADDRESS    where it listens: localhost (this machine only, the\n"
         "                    default), all (the network) or one IP address\n"
         "  hosts=NAMES       host names requests may name besides localhost, IP\n"
         "                    addresses and this machine's; .NAME takes in its\n"
         "                    subdomains, * every name\n"
         "  workers=N         the processes that run the scripts of a PHP engine\n"
         "                    that is not thread-safe, 1 to 64 (default: one per\n"
         "                    processor, 2 to 8)\n"
         "  workerrequests=N  requests a worker serves before it is replaced\n"
         "                    (default: no limit)\n"
         "  workermemory=SIZE memory of its own above which a worker is replaced\n"
         "                    (default 256M; 0: no limit)\n"
         "  php.NAME=VALUE    the PHP setting NAME for the profile's scripts, as a\n"
         "                    php.ini line NAME = VALUE gives it\n"
         "A value that falls back to its default, or an unknown key, is named on\n"
         "standard error. PHPRC and PHP_INI_SCAN_DIR choose the php.ini.\n"
         "\n"
         "Signals: SIGINT and SIGTERM end the program as its menu's \"Sair\" does.\n"
         "See larkspire(1).\n";
}

std::string VersionText(const std::string& engine_library, const std::string& engine_version,
                        bool thread_safe) {
  // LARKSPIRE_VERSION must be a string literal, as it is joined to its neighbours at compile time.
  std::string text = "larkspire " LARKSPIRE_VERSION "\n";
  // An empty version stands for no engine; `thread_safe` then plays no part, and the library is
  // still named to show what was looked for.
  if (engine_version.empty()) return text + "PHP engine: none found (" + engine_library + ")\n";
  // The choice needs its parentheses, since + binds tighter than ?:.
  return text + "PHP " + engine_version + " (" + engine_library + ", " +
         (thread_safe ? "thread-safe build" : "not thread-safe") + ")\n";
}

}  // namespace larkspire::shell
