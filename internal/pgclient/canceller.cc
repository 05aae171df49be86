/*
 * Sends cancel requests one at a time from a worker thread. Send queues them, and Stop gives the
 * queue a limited time to empty; both meet the worker in State, guarded by `mu` and signalled
 * through `cv`.
 */
#include "internal/pgclient/canceller.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace pgclient {

struct Canceller::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<CancelHandle> queue;
  bool sending = false;
  bool stopping = false;
  bool stopped = false;
  std::thread worker;

  // The worker's loop: owns a reference to the state, so it may outlive the
  // Canceller when detached.
  static void run(std::shared_ptr<State> state) {
    std::unique_lock guard(state->mu);
    while (true) {
      state->cv.wait(guard, [&] { return state->stopping || !state->queue.empty(); });
      if (state->queue.empty()) break;
      CancelHandle request = std::move(state->queue.front());
      state->queue.pop_front();
      // Covers the request already taken off the queue; without it Stop would see an empty queue
      // and take the work as done.
      state->sending = true;
      // PQcancel may block, and holding the lock meanwhile would block Send and Stop too.
      guard.unlock();
      char message[256];
      // The outcome does not matter: the connection is dropped either way.
      PQcancel(request.get(), message, sizeof message);
      request.reset();
      guard.lock();
      state->sending = false;
      state->cv.notify_all();
    }
  }
};

Canceller::Canceller() : state_(std::make_shared<State>()) {}

Canceller::~Canceller() { Stop(); }

void Canceller::Send(CancelHandle request) {
  if (!request) return;
  std::lock_guard guard(state_->mu);
  // During the grace wait `stopping` is still false, so requests are accepted until it ends.
  if (state_->stopping) return;
  if (!state_->worker.joinable()) state_->worker = std::thread(State::run, state_);
  state_->queue.push_back(std::move(request));
  state_->cv.notify_all();
}

void Canceller::Stop(std::chrono::milliseconds grace) {
  std::unique_lock guard(state_->mu);
  if (state_->stopped) return;
  state_->stopped = true;
  const bool finished = state_->cv.wait_for(guard, grace, [&] { return state_->queue.empty() && !state_->sending; });
  state_->stopping = true;
  state_->queue.clear();
  state_->cv.notify_all();
  // Moved out because destroying a State whose thread is still joinable would terminate the
  // process.
  std::thread worker = std::move(state_->worker);
  guard.unlock();
  if (!worker.joinable()) return;
  if (finished) {
    worker.join();
  } else {
    worker.detach();
  }
}

}  // namespace pgclient
