#include "cmd/qarn-stage/signals.h"

#include <signal.h>
#include <unistd.h>

#include <ctime>

#include "cmd/qarn-stage/exit_status.h"

namespace qarnstage {
namespace {

sigset_t cancelSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

std::pair<platform::Context, platform::CancelFunc> blockAndMakeContext() {
  const sigset_t set = cancelSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return platform::WithCancel(platform::Context::Background());
}

}  // namespace

SignalCanceller::SignalCanceller() : SignalCanceller(blockAndMakeContext()) {}

SignalCanceller::SignalCanceller(std::pair<platform::Context, platform::CancelFunc> made)
    : ctx_(std::move(made.first)), cancel_(std::move(made.second)), waiter_([this] { wait(); }) {}

SignalCanceller::~SignalCanceller() {
  stopping_ = true;
  waiter_.join();
}

void SignalCanceller::wait() {
  const sigset_t set = cancelSignals();
  const timespec tick{0, 100'000'000};
  while (!stopping_) {
    const int received = sigtimedwait(&set, nullptr, &tick);
    if (received <= 0) continue;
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
