// The COPYs of a staging's pages, run one after the other on a thread of its
// own in the order they were handed over. A page handed over while the one
// before it is still being copied is sent the moment that one ends: the
// server goes from one page to the next without waiting for the thread that
// prepared them to wake. Once a copy fails, the copies handed after it are
// not run.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/platform/error.h"

namespace pgstore {

class PageCopier {
 public:
  using Copy = std::function<platform::Result<void>()>;

  PageCopier() = default;
  PageCopier(const PageCopier&) = delete;
  PageCopier& operator=(const PageCopier&) = delete;
  // Waits for the copy being run, if any; those not yet started are dropped.
  ~PageCopier();

  // Runs `copy` once every copy handed before it has ended.
  void Hand(Copy copy);

  // The copies handed and not yet awaited.
  std::size_t Pending() const;

  // Waits for the oldest copy handed and not yet awaited to end: its
  // result, or why it was not run.
  platform::Result<void> Await();

 private:
  void run();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Copy> handed_;                    // not yet started, oldest first
  std::deque<platform::Result<void>> ended_;   // not yet awaited, oldest first
  std::size_t pending_ = 0;
  bool stopping_ = false;
  // Last: it is joined before the members it uses are destroyed.
  std::jthread thread_;
};

}  // namespace pgstore
