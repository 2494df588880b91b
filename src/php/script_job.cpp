/*
 * Flattens a script job, with its connection and request, into a record of named fields plus a
 * list of descriptors, and rebuilds the same objects from such a message. The two functions are
 * mirror images: a field's name, and the place of each descriptor, must change in both together.
 * The client's socket comes first in the list, and a body held in a file second.
 */
#include "php/script_job.h"

#include <stdexcept>
#include <utility>

#include "http/request_body.h"

namespace larkspire::php {

ScriptJobMessage EncodeScriptJob(const ScriptJob& job, const http::Connection& connection,
                                 const http::Request& request) {
  ScriptJobMessage message;
  platform::FieldRecord& r = message.record;
  const handler::ScriptCall& call = job.call;
  r.Add("file_path", call.file_path);
  r.Add("document_root", call.document_root);
  r.Add("document", call.document);
  r.Add("script_name", call.url.script_name);
  // Left out when there is none, so that the decoder can tell an absent path_info from an empty
  // one.
  if (call.url.path_info) r.Add("path_info", *call.url.path_info);
  r.Add("php_settings", call.php_settings);
  r.Add("remote_host", job.remote_host);
  r.Add("method", request.method);
  r.Add("uri", request.uri);
  r.Add("path", request.path);
  r.Add("query", request.query);
  r.Add("protocol_version", request.protocol_version);
  r.Add("host", request.host);
  r.Add("content_type", request.content_type);
  r.AddNumber("content_length", request.content_length);
  r.Add("auth_user", request.auth_user);
  r.Add("auth_password", request.auth_password);
  // Only the field's presence counts: the decoder never reads the "1".
  if (request.basic_credentials) r.Add("basic_credentials", "1");
  r.Add("peer_address", request.peer_address);
  r.AddNumber("peer_port", request.peer_port);
  // The connection's own peer is carried apart from the request's peer fields above, and each is
  // restored to its own object.
  r.Add("peer_ip", connection.PeerIP());
  r.AddNumber("connection_peer_port", connection.PeerPort());
  r.AddNumber("local_port", connection.LocalPort());
  // One field of the same name for each header line; the decoder gathers them with All.
  for (const std::string& line : request.headers.Lines()) r.Add("header", line);
  message.fds.push_back(connection.Socket());
  if (request.body) {
    // A body with a descriptor travels as that descriptor and its size, its bytes staying out of
    // the record; one without is written into the record whole. With no body neither field is
    // added, and the decoded request has a null body.
    if (request.body->Descriptor() >= 0) {
      r.AddNumber("body_file_size", request.body->Size());
      message.fds.push_back(request.body->Descriptor());
    } else {
      r.Add("body", request.body->View());
    }
  }
  return message;
}

ReceivedScriptJob DecodeScriptJob(platform::Message message) {
  // The socket is required, as fds[0] is taken below without another check.
  if (message.fds.empty()) throw std::runtime_error("Malformed record");
  // Only the bytes are moved out here; the descriptors stay in the message until they are taken
  // below.
  const platform::FieldRecord r = platform::FieldRecord::FromBytes(std::move(message.bytes));
  ReceivedScriptJob received;
  handler::ScriptCall& call = received.job.call;
  call.file_path = r.Text("file_path");
  call.document_root = r.Text("document_root");
  call.document = r.Text("document");
  call.url.script_name = r.Text("script_name");
  if (auto path_info = r.Find("path_info")) call.url.path_info = std::string(*path_info);
  call.php_settings = r.Text("php_settings");
  received.job.remote_host = r.Text("remote_host");
  http::Request& request = received.request;
  request.method = r.Text("method");
  request.uri = r.Text("uri");
  request.path = r.Text("path");
  request.query = r.Text("query");
  request.protocol_version = r.Text("protocol_version");
  request.host = r.Text("host");
  request.content_type = r.Text("content_type");
  // A record without the field gives -1, which keeps an unstated length apart from a length of 0.
  request.content_length = r.Number("content_length", -1);
  request.auth_user = r.Text("auth_user");
  request.auth_password = r.Text("auth_password");
  request.basic_credentials = r.Find("basic_credentials").has_value();
  request.peer_address = r.Text("peer_address");
  request.peer_port = static_cast<std::uint16_t>(r.Number("peer_port"));
  for (std::string_view line : r.All("header")) request.headers.Add(std::string(line));
  if (auto body = r.Find("body")) {
    // Copied, as the record ends with this function while the request lives on.
    request.body = std::make_unique<http::MemoryStream>(std::string(*body));
  } else if (r.Find("body_file_size") && message.fds.size() > 1) {
    request.body =
        std::make_unique<http::RequestBody>(std::move(message.fds[1]), r.Number("body_file_size"));
  }
  received.connection = std::make_unique<http::Connection>(
      std::move(message.fds[0]), r.Text("peer_ip"),
      static_cast<std::uint16_t>(r.Number("connection_peer_port")),
      static_cast<std::uint16_t>(r.Number("local_port")));
  return received;
}

}  // namespace larkspire::php
