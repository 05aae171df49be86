// The page workers: every task of a batch runs exactly once and has finished
// when Run returns, also with several callers running batches at once on the
// same workers and with no threads besides the caller's; every worker takes
// part in a batch that has a task for it, and none runs on its caller's CPU.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "internal/pgstore/page_workers.h"
#include "internal/platform/defer.h"

namespace pgstore {
namespace {

TEST(PageWorkers, EveryTaskOnceAndDoneWhenRunReturns) {
  for (const int threads : {1, 2, 5}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    PageWorkers workers(threads);
    EXPECT_EQ(workers.threads(), threads);
    for (const std::size_t count : {0u, 1u, 2u, 7u, 100u}) {
      std::vector<std::atomic<int>> runs(count);
      workers.Run(count, [&](std::size_t task) {
        std::this_thread::yield();
        ++runs[task];
      });
      for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << "task " << i << " of " << count;
    }
  }
}

TEST(PageWorkers, CallersAtOnceShareTheWorkers) {
  PageWorkers workers(3);
  constexpr int kCallers = 6;
  constexpr int kBatches = 200;
  std::vector<std::atomic<long>> sums(kCallers);
  std::vector<std::jthread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int b = 0; b < kBatches; ++b) {
        std::vector<std::atomic<int>> runs(5);
        workers.Run(runs.size(), [&](std::size_t task) { ++runs[task]; });
        for (auto& run : runs) sums[c] += run.load();
      }
    });
  }
  callers.clear();
  for (int c = 0; c < kCallers; ++c) EXPECT_EQ(sums[c].load(), 5L * kBatches) << "caller " << c;
}

// Each task waits until every thread has one: only a batch that wakes all
// the workers ends before the deadline.
TEST(PageWorkers, ABatchWakesAsManyWorkersAsItHasTasksFor) {
  constexpr int kThreads = 6;
  PageWorkers workers(kThreads);
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> arrived = 0;
    std::atomic<bool> allTogether = true;
    std::mutex seenMutex;
    std::set<std::thread::id> seen;
    workers.Run(kThreads, [&](std::size_t) {
      {
        std::lock_guard held(seenMutex);
        seen.insert(std::this_thread::get_id());
      }
      ++arrived;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (arrived.load() < kThreads) {
        if (std::chrono::steady_clock::now() > deadline) {
          allTogether = false;
          return;
        }
        std::this_thread::yield();
      }
    });
    ASSERT_TRUE(allTogether) << "round " << round;
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads)) << "round " << round;
  }
}

// The caller is held on one CPU once the workers are there; they may run
// on any other. A worker woken from its sleep now and then, by a caller
// that goes on working, is what a kernel that packs threads places on the
// caller's CPU.
TEST(PageWorkers, NoWorkerRunsOnItsCallersCpu) {
  cpu_set_t usable;
  ASSERT_EQ(sched_getaffinity(0, sizeof usable, &usable), 0);
  if (CPU_COUNT(&usable) < 2) GTEST_SKIP() << "one CPU only";
  PageWorkers workers(2);
  const int callerCpu = sched_getcpu();
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(callerCpu, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  platform::Defer unpin([&] { sched_setaffinity(0, sizeof usable, &usable); });
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> onCallersCpu = 0;
  std::atomic<int> byWorkers = 0;
  for (int round = 0; round < 50; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    workers.Run(2, [&](std::size_t) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
      while (std::chrono::steady_clock::now() < until) {
      }
      if (std::this_thread::get_id() == caller) return;
      ++byWorkers;
      if (sched_getcpu() == callerCpu) ++onCallersCpu;
    });
  }
  EXPECT_GT(byWorkers.load(), 0);
  EXPECT_EQ(onCallersCpu.load(), 0) << "of " << byWorkers.load() << " tasks run by the worker";
}

TEST(PageWorkers, TheSharedWorkersAreTheCoresOfTheProcess) {
  EXPECT_EQ(&PageWorkers::Shared(), &PageWorkers::Shared());
  EXPECT_EQ(PageWorkers::Shared().threads(), PageWorkers::UsableThreads(1 << 20));
}

}  // namespace
}  // namespace pgstore
