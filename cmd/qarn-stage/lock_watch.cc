/*
 * Keeps one verdict on the store's lock, which a background thread and its callers share under
 * mu_. The first failed check to be recorded leaves its reason in lost_ and cancels the context;
 * from then on Check and CheckUnlessProvenWithin return false without asking the server. Setting
 * lost_ or stopping_ ends the background loop, and Stop joins its thread.
 */
#include "cmd/qarn-stage/lock_watch.h"

#include "internal/platform/format.h"

namespace qarnstage {

LockWatch::LockWatch(pgstore::Store& store, const platform::Context& parent)
    : LockWatch(store, platform::WithCancel(parent)) {}

// watcher_ is the last member declared, so its thread starts once the mutex, flags and condition
// variable it uses exist.
LockWatch::LockWatch(pgstore::Store& store, std::pair<platform::Context, platform::CancelFunc> made)
    : store_(store), ctx_(std::move(made.first)), cancel_(std::move(made.second)), watcher_([this] { watch(); }) {}

LockWatch::~LockWatch() { Stop(); }

bool LockWatch::Check() {
  if (Lost()) return false;
  const auto asked = std::chrono::steady_clock::now();
  auto [ctx, stop] = platform::WithTimeout(platform::Context::Background(), kLockCheckTimeout);
  auto held = store_.CheckLock(ctx);
  {
    const std::lock_guard<std::mutex> guard(mu_);
    if (held) {
      // Proved as of when it was asked: it may have been lost while the answer came.
      if (!provenAt_ || *provenAt_ < asked) provenAt_ = asked;
      return !lost_;
    }
    if (!lost_) lost_ = platform::Errorf("%s: %w", {kLostLock, held.error()});
  }
  cancel_();
  return false;
}

bool LockWatch::CheckUnlessProvenWithin(std::chrono::steady_clock::duration age) {
  {
    const std::lock_guard<std::mutex> guard(mu_);
    if (lost_) return false;
    if (provenAt_ && std::chrono::steady_clock::now() - *provenAt_ < age) return true;
  }
  return Check();
}

std::optional<platform::Error> LockWatch::Lost() const {
  const std::lock_guard<std::mutex> guard(mu_);
  return lost_;
}

void LockWatch::Stop() {
  {
    const std::lock_guard<std::mutex> guard(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

void LockWatch::watch() {
  std::unique_lock<std::mutex> lock(mu_);
  // wait_for returns false on a timeout, which is when a check is due; mu_ is released around
  // Check, which locks it itself.
  while (!wake_.wait_for(lock, kLockCheckPeriod, [this] { return stopping_ || lost_.has_value(); })) {
    lock.unlock();
    Check();
    lock.lock();
  }
}

}  // namespace qarnstage
