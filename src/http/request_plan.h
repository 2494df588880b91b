#pragma once
// What the site decided for one request once its head was read: whether
// the body is kept, and how the request is answered. Made once per
// request, from one view of the site's settings, and used for both.

#include <functional>
#include <memory>

#include "http/connection.h"
#include "http/request.h"
#include "http/response.h"

namespace larkspire::http {

class RequestPlan {
 public:
  virtual ~RequestPlan() = default;
  // Whether the body the head announces is kept for Answer; a body nobody
  // reads is read and dropped. Asked only of a request with a body.
  virtual bool KeepsBody() const = 0;
  // Fills the response, once, on the thread serving the connection.
  virtual void Answer(Connection& connection, Request& request, Response& response) = 0;
};

// Makes the plan of a request whose head has been read (every field but
// the body filled, the peer's address too); never null.
using Planner = std::function<std::unique_ptr<RequestPlan>(const Connection& connection,
                                                           const Request& request)>;

}  // namespace larkspire::http
