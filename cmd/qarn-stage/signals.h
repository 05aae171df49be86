// Ctrl-C and SIGTERM cancel the run: a thread of its own waits for either and
// cancels the run's context; a second one ends the process at once.
#pragma once

#include <atomic>
#include <thread>
#include <utility>

#include "internal/platform/context.h"

namespace qarnstage {

class SignalCanceller {
 public:
  // Blocks SIGINT, SIGTERM and SIGRTMIN (which wakes its thread to stop) in
  // the calling thread, and so in every thread started after it: construct
  // it before any other thread exists.
  SignalCanceller();
  ~SignalCanceller();
  SignalCanceller(const SignalCanceller&) = delete;
  SignalCanceller& operator=(const SignalCanceller&) = delete;

  // Ends when the first signal arrives.
  const platform::Context& context() const { return ctx_; }
  // The signal that cancelled the run, or 0.
  int signal() const { return signal_.load(); }

 private:
  explicit SignalCanceller(std::pair<platform::Context, platform::CancelFunc> made);
  void wait();

  platform::Context ctx_;
  platform::CancelFunc cancel_;
  std::atomic<int> signal_{0};
  std::atomic<bool> stopping_{false};
  std::thread waiter_;
};

}  // namespace qarnstage
