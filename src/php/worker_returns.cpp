#include "php/worker_returns.h"

#include <cstdint>
#include <exception>
#include <utility>

#include "platform/field_record.h"

namespace larkspire::php {

void AddConnectionFields(platform::FieldRecord& record, const http::Connection& connection) {
  record.Add("peer_ip", connection.PeerIP());
  record.AddNumber("peer_port", connection.PeerPort());
  record.AddNumber("local_port", connection.LocalPort());
}

void DeliverReturn(platform::Message message, const WorkerReturns& returns) {
  try {
    const platform::FieldRecord record = platform::FieldRecord::FromBytes(message.bytes);
    const std::string op = record.Text("op");
    auto connection = std::make_unique<http::Connection>(
        message.fds.empty() ? platform::UniqueFd() : std::move(message.fds.front()),
        record.Text("peer_ip"), static_cast<std::uint16_t>(record.Number("peer_port")),
        static_cast<std::uint16_t>(record.Number("local_port")));
    if (op == "adopt" && connection->Socket() >= 0 && returns.adopt) {
      returns.adopt(std::move(connection), record.Text("bytes"));
    } else if (op == "answer" && connection->Socket() >= 0 && returns.finish) {
      http::AnswerRest rest;
      rest.bytes = record.Text("bytes");
      if (message.fds.size() > 1) rest.file = std::move(message.fds[1]);
      rest.file_offset = static_cast<std::uint64_t>(record.Number("file_offset"));
      rest.file_length = static_cast<std::uint64_t>(record.Number("file_length"));
      rest.status = static_cast<int>(record.Number("status", 200));
      rest.linger = record.Number("linger") != 0;
      rest.tell = record.Number("tell") != 0;
      rest.request.method = record.Text("method");
      rest.request.uri = record.Text("uri");
      rest.request.peer_address = connection->PeerIP();
      rest.request.peer_port = connection->PeerPort();
      returns.finish(std::move(connection), std::move(rest));
    } else if (op == "answered" && returns.answered) {
      http::Request request;
      request.method = record.Text("method");
      request.uri = record.Text("uri");
      request.peer_address = connection->PeerIP();
      request.peer_port = connection->PeerPort();
      returns.answered(*connection, request, static_cast<int>(record.Number("status")));
    }
  } catch (const std::exception&) {
    // A return that does not read, or no memory for it: it is dropped.
  }
}

}  // namespace larkspire::php
