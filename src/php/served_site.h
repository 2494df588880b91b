#pragma once
// What the worker processes of one profile serve, as the program hands it
// to the zygote for every worker it forks: the site's settings, the HTTP
// settings, and (as descriptors beside the record) the listening sockets
// the workers accept on, the workers' end of the site's queue, the write
// end of its request log's pipe (when the log is on) and the program's
// standard error.

#include <chrono>
#include <cstdint>
#include <string>

#include "handler/site_settings.h"
#include "platform/field_record.h"

namespace larkspire::php {

struct ServedSite {
  // Counted up by the program for each site it serves; the board tells
  // the workers of the current one from those still finishing an older.
  std::uint32_t generation = 0;
  handler::SiteSettings settings;
  std::string server_software;
  std::uint64_t max_body_bytes = 0;
  std::chrono::milliseconds idle_timeout{0};
  std::chrono::milliseconds header_timeout{0};
  // The program's folder for temporary files when the site was given
  // (TMPDIR; empty: none): the workers' too (bodies and long output go
  // there).
  std::string temporary_folder;
  // Each answered request is told to the program for its request log
  // (php/answered_pipe.h).
  bool log_requests = false;
  // The listening sockets among the descriptors (they come first; the
  // queue's end, the log's pipe and standard error follow).
  std::size_t listening_count = 0;
};

platform::FieldRecord EncodeServedSite(const ServedSite& site);
// Throws "Malformed record" when a field is missing.
ServedSite DecodeServedSite(const platform::FieldRecord& record);

}  // namespace larkspire::php
