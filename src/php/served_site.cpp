/*
 * Flattens a served site into a record of named fields and rebuilds it from one. The two functions
 * mirror each other: a field added or renamed on one side has to change on the other, and with it
 * the conversion it travels by (a flag as 0 or 1, a timeout as a count of milliseconds).
 */
#include "php/served_site.h"

#include <stdexcept>

namespace larkspire::php {

platform::FieldRecord EncodeServedSite(const ServedSite& site) {
  platform::FieldRecord r;
  r.AddNumber("generation", site.generation);
  const handler::SiteSettings& settings = site.settings;
  r.Add("document_root", settings.document_root);
  r.Add("fallback", settings.fallback);
  r.Add("php_settings", settings.php_settings);
  r.AddNumber("any_host", settings.allowed_hosts.any ? 1 : 0);
  // One "host" field per name, the same key repeated; no names means no such field.
  for (const std::string& name : settings.allowed_hosts.names) r.Add("host", name);
  r.Add("server_software", site.server_software);
  // A limit above the signed range survives the trip: 2^64-1 is written as -1, and the decoder's
  // cast makes it 2^64-1 again.
  r.AddNumber("max_body_bytes", static_cast<std::int64_t>(site.max_body_bytes));
  r.AddNumber("idle_timeout_ms", site.idle_timeout.count());
  r.AddNumber("header_timeout_ms", site.header_timeout.count());
  r.Add("tmpdir", site.temporary_folder);
  r.AddNumber("log_requests", site.log_requests ? 1 : 0);
  r.AddNumber("listening_count", static_cast<std::int64_t>(site.listening_count));
  return r;
}

ServedSite DecodeServedSite(const platform::FieldRecord& r) {
  // Tested before anything is built, so a refused record leaves no half-filled site.
  if (!r.Find("generation") || !r.Find("document_root"))
    throw std::runtime_error("Malformed record");
  ServedSite site;
  site.generation = static_cast<std::uint32_t>(r.Number("generation"));
  handler::SiteSettings& settings = site.settings;
  settings.document_root = r.Text("document_root");
  settings.fallback = r.Text("fallback");
  settings.php_settings = r.Text("php_settings");
  settings.allowed_hosts.any = r.Number("any_host") != 0;
  for (std::string_view name : r.All("host")) settings.allowed_hosts.names.emplace_back(name);
  site.server_software = r.Text("server_software");
  site.max_body_bytes = static_cast<std::uint64_t>(r.Number("max_body_bytes"));
  site.idle_timeout = std::chrono::milliseconds(r.Number("idle_timeout_ms"));
  site.header_timeout = std::chrono::milliseconds(r.Number("header_timeout_ms"));
  site.temporary_folder = r.Text("tmpdir");
  site.log_requests = r.Number("log_requests") != 0;
  site.listening_count = static_cast<std::size_t>(r.Number("listening_count"));
  return site;
}

}  // namespace larkspire::php
