#pragma once
// What the worker processes give back to the program, and how one such
// record is read: a connection whose head did not come whole at once, the
// rest of an answer a worker began, the line of a request it answered.

#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "http/connection.h"
#include "http/pending_answer.h"
#include "http/request.h"
#include "platform/field_record.h"
#include "platform/socket_messages.h"

namespace larkspire::php {

// What the program does with what its workers give back; called on the
// pool's thread, with the pool's lock held: must not wait, nor call the
// pool.
struct WorkerReturns {
  // A connection whose head did not come whole at once, with the bytes
  // read of it: the program's event loop reads the rest and serves it.
  std::function<void(std::unique_ptr<http::Connection> connection, std::string bytes_read)> adopt;
  // The rest of an answer a worker began writing (or only its lingering
  // close): the program's event loop finishes it.
  std::function<void(std::unique_ptr<http::Connection> connection, http::AnswerRest rest)> finish;
  // A request a worker answered (for the request log).
  std::function<void(const http::Connection& connection, const http::Request& request, int status)>
      answered;
  // Where the site's workers write the engine's messages: the program's
  // standard error, or a pipe the program reads (its log window).
  int error_output = STDERR_FILENO;
};

// The connection's fields of a record (its client's address and port, the
// local port), as DeliverReturn reads them.
void AddConnectionFields(platform::FieldRecord& record, const http::Connection& connection);

// Reads one record a worker sent on its site's queue ("adopt", "answer"
// or "answered") and calls what `returns` has for it; a record that does
// not read, or one `returns` has nothing for, is dropped.
void DeliverReturn(platform::Message message, const WorkerReturns& returns);

}  // namespace larkspire::php
