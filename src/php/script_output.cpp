/*
 * Takes a running script's output and either holds it in the response's body stream or sends it on
 * as a streamed answer. The state decides what each call does: it starts held, the first
 * successful Flush makes it streaming, and a lost client or a failed store ends it for good.
 * Finish comes last and turns the final state into a plain return or an exception.
 */
#include "php/script_output.h"

#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

#include "http/errors.h"
#include "http/request_body.h"
#include "php/header_mapping.h"
#include "platform/error_output.h"

namespace larkspire::php {

ScriptOutput::ScriptOutput(http::Connection& connection, const http::Request& request,
                           http::Response& response, std::function<void()> streaming_begins)
    : connection_(connection),
      request_(request),
      response_(response),
      streaming_begins_(std::move(streaming_begins)),
      next_check_(std::chrono::steady_clock::now() + kClientCheckInterval) {
  response_.body_stream = std::make_unique<http::RequestBody>(kOutputStoreFailure);
}

bool ScriptOutput::Write(std::string_view bytes) {
  if (state_ != State::kHeld && state_ != State::kStreaming) return false;
  try {
    if (state_ == State::kStreaming) {
      stream_->Send(bytes);
    } else {
      response_.body_stream->Write(bytes.data(), bytes.size());
    }
  } catch (const http::SocketError&) {
    Stop(State::kClientGone);
    return false;
  } catch (const std::exception& error) {
    // Copied because the exception ends with this block, while Finish throws the text again later.
    store_failure_ = error.what();
    platform::WriteErrorLine("larkspire: " + platform::SingleLine(store_failure_));
    Stop(State::kNotStored);
    return false;
  }
  return !ClientGone(false);
}

bool ScriptOutput::Flush() {
  if (state_ != State::kHeld && state_ != State::kStreaming) return false;
  if (ClientGone(true)) return false;
  if (state_ == State::kStreaming) return true;
  MapScriptHeaders(response_);
  // A length the script gave is kept (a download's size); the answer is
  // then sent unframed, and no more than that many bytes of it.
  response_.content_length = ScriptContentLength(response_.extra_headers);
  stream_.emplace(connection_, request_.protocol_version, request_.method == "HEAD");
  state_ = State::kStreaming;
  // Called before Begin, so it has returned by the time the header goes out.
  if (streaming_begins_) streaming_begins_();
  try {
    stream_->Begin(response_);
  } catch (const std::exception&) {
    // An answer cut short can only end.
    Stop(State::kClientGone);
    return false;
  }
  return true;
}

void ScriptOutput::Finish() {
  switch (state_) {
    // Only a held answer is mapped here; a streamed one had its headers mapped by its first Flush.
    case State::kHeld: return MapScriptHeaders(response_);
    case State::kStreaming:
      stream_->End();
      response_.written = true;
      return;
    case State::kClientGone: throw http::PeerClosed();
    case State::kNotStored: throw std::runtime_error(store_failure_);
  }
}

bool ScriptOutput::ClientGone(bool force) {
  const auto now = std::chrono::steady_clock::now();
  if (!force && now < next_check_) return false;
  // A forced question restarts the interval too: after a flush at 250 ms, writes ask again from
  // 350 ms on.
  next_check_ = now + kClientCheckInterval;
  if (!connection_.PeerGone()) return false;
  Stop(State::kClientGone);
  return true;
}

// Leaves no body stream behind, so the state test opening Write is what keeps later output from
// reaching a null pointer.
void ScriptOutput::Stop(State state) {
  state_ = state;
  // What is held is never sent now.
  response_.body_stream.reset();
}

}  // namespace larkspire::php
