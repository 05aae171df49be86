#include "cmd/qarn-stage/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>

#include "cmd/qarn-stage/exit_status.h"

namespace qarnstage {
namespace {

// What the destructor wakes the waiting thread with, so that it need not
// wait for the next tick to see that it is to stop.
int wakeSignal() { return SIGRTMIN; }

// The signals that cancel the run, and the wake signal.
sigset_t waitedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, wakeSignal());
  return set;
}

std::pair<platform::Context, platform::CancelFunc> blockAndMakeContext() {
  const sigset_t set = waitedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return platform::WithCancel(platform::Context::Background());
}

}  // namespace

SignalCanceller::SignalCanceller() : SignalCanceller(blockAndMakeContext()) {}

SignalCanceller::SignalCanceller(std::pair<platform::Context, platform::CancelFunc> made)
    : ctx_(std::move(made.first)), cancel_(std::move(made.second)), waiter_([this] { wait(); }) {}

SignalCanceller::~SignalCanceller() {
  stopping_ = true;
  pthread_kill(waiter_.native_handle(), wakeSignal());
  waiter_.join();
}

void SignalCanceller::wait() {
  const sigset_t set = waitedSignals();
  const timespec tick{0, 100'000'000};
  while (!stopping_) {
    const int received = sigtimedwait(&set, nullptr, &tick);
    if (received <= 0 || received == wakeSignal()) continue;
    if (signal_.exchange(received) != 0) {
      // The second signal: the user will not wait for the clean-up.
      constexpr char kMessage[] = "qarn-stage: second signal, exiting without dropping the stage tables\n";
      (void)!write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
      _exit(ExitForSignal(received));
    }
    cancel_();
  }
}

}  // namespace qarnstage
