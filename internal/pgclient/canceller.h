// Cancel requests sent from a worker thread of their own, so that a statement
// whose context ended can give up at once: libpq's PQcancel blocks until the
// server has taken the request, which may be long when the server is gone.
#pragma once

#include <chrono>
#include <memory>

#include "internal/pgclient/handles.h"

namespace pgclient {

class Canceller {
 public:
  Canceller();
  Canceller(const Canceller&) = delete;
  Canceller& operator=(const Canceller&) = delete;
  ~Canceller();  // Stop()

  // Queues a cancel request; the worker starts with the first one. Requests
  // after Stop are dropped.
  void Send(CancelHandle request);

  // Waits up to `grace` for the queued requests to be sent, then ends and
  // joins the worker. A worker still blocked in a request after the grace
  // (a server that neither answers nor refuses) is left to finish that
  // request on its own and then ends. A second call does nothing.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(2));

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace pgclient
