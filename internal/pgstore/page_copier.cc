/*
 * A queue with one worker: Hand adds a copy, run executes it and leaves its result in ended_, and
 * Await takes the results in the same order. Both sides wait on one condition variable, hence
 * notify_all.
 */
#include "internal/pgstore/page_copier.h"

namespace pgstore {

PageCopier::~PageCopier() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
}

void PageCopier::Hand(Copy copy) {
  {
    std::lock_guard lock(mutex_);
    handed_.push_back(std::move(copy));
    ++pending_;
  }
  // thread_ is used outside the lock, so Hand must not be called by two threads at once.
  if (!thread_.joinable()) {
    thread_ = std::jthread([this] { run(); });
  } else {
    changed_.notify_all();
  }
}

std::size_t PageCopier::Pending() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

platform::Result<void> PageCopier::Await() {
  std::unique_lock lock(mutex_);
  if (pending_ == 0) return platform::Fail("no page copy is pending");
  changed_.wait(lock, [&] { return !ended_.empty(); });
  platform::Result<void> ended = std::move(ended_.front());
  ended_.pop_front();
  --pending_;
  return ended;
}

void PageCopier::run() {
  bool failed = false;
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !handed_.empty(); });
    if (stopping_) return;
    Copy copy = std::move(handed_.front());
    handed_.pop_front();
    platform::Result<void> ended = platform::Fail("not copied: the copy of a page before it failed");
    if (!failed) {
      // Unlocked, so that Hand and Pending are not held up while a copy runs.
      lock.unlock();
      ended = copy();
      lock.lock();
      failed = !ended;
    }
    ended_.push_back(std::move(ended));
    changed_.notify_all();
  }
}

}  // namespace pgstore
