#include "shell/request_log.h"

#include <cstdio>

#include "platform/error_output.h"

namespace larkspire::shell {

namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "[Tue Dec 22 18:00:00 2026] " in English whatever the locale.
std::string time_stamp(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char text[40];
  std::snprintf(text, sizeof text, "[%s %s %02d %02d:%02d:%02d %d] ", kDays[local.tm_wday % 7],
                kMonths[local.tm_mon % 12], local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec, local.tm_year + 1900);
  return text;
}

// The stamp of the current second, made once per second and thread (the
// local-time conversion takes a process-wide lock).
const std::string& cached_time_stamp(std::time_t now) {
  thread_local std::time_t stamped = -1;
  thread_local std::string stamp;
  if (now != stamped) {
    stamp = time_stamp(now);
    stamped = now;
  }
  return stamp;
}

void append_escaped(std::string& line, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      line += "\\x";
      line += kHex[c >> 4];
      line += kHex[c & 0xF];
    } else {
      line += static_cast<char>(c);
    }
  }
}

void append_rest(std::string& line, std::string_view peer_ip, std::uint16_t peer_port,
                 int status_code, std::string_view method, std::string_view target) {
  const bool ipv6 = peer_ip.find(':') != std::string_view::npos;
  if (ipv6) line += '[';
  line += peer_ip;
  if (ipv6) line += ']';
  line += ':';
  line += std::to_string(peer_port);
  line += " [";
  line += std::to_string(status_code);
  line += "]: ";
  append_escaped(line, method);
  line += ' ';
  append_escaped(line, target);
}

}  // namespace

std::string request_line(std::time_t when, std::string_view peer_ip, std::uint16_t peer_port,
                         int status_code, std::string_view method, std::string_view target) {
  std::string line = time_stamp(when);
  append_rest(line, peer_ip, peer_port, status_code, method, target);
  return line;
}

void write_request_line(const http::TIdContext& AContext, const http::TIdHTTPRequestInfo& ARequestInfo,
                        int status_code) noexcept {
  try {
    std::string line = cached_time_stamp(std::time(nullptr));
    append_rest(line, AContext.PeerIP(), AContext.PeerPort(), status_code, ARequestInfo.Method,
                ARequestInfo.URI);
    platform::write_error_line(line);
  } catch (...) {
    // No memory for the line: it is lost, the request is not.
  }
}

}  // namespace larkspire::shell
