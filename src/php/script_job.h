#pragma once
// One script to run for one request, and the record it travels in to a
// worker process: the request as read (method, target, headers, peer, the
// body or its file), the connection's ports, the document root and the
// script's place in the URL space.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "handler/script_runner.h"
#include "http/connection.h"
#include "http/request.h"
#include "php/zygote.h"
#include "platform/field_record.h"
#include "platform/socket_messages.h"

namespace larkspire::php {

struct ScriptJob {
  // The script, as the site asked for it.
  handler::ScriptCall call;
  // The client's host name, looked up by the program (empty: none).
  std::string remote_host;
};

// The record and the descriptors that go with it: the connection's socket
// first, then the body's file when the body is in one (a body in memory
// travels in the record). The worker's standard error and TMPDIR are its
// site's (php/served_site.h).
struct ScriptJobMessage {
  platform::FieldRecord record;
  std::vector<int> fds;
};
ScriptJobMessage EncodeScriptJob(const ScriptJob& job, const http::Connection& connection,
                                 const http::Request& request);

// What a worker rebuilds from a received message; the connection owns the
// socket that came with it.
struct ReceivedScriptJob {
  ScriptJob job;
  http::Request request;
  std::unique_ptr<http::Connection> connection;
};
// Throws "Malformed record" when the message does not read as a job.
ReceivedScriptJob DecodeScriptJob(platform::Message message);

}  // namespace larkspire::php
