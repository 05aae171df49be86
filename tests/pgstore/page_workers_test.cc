// The page workers: every task of a batch runs exactly once and has finished
// when Run returns, also with several callers running batches at once on the
// same workers and with no threads besides the caller's.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/pgstore/page_workers.h"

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

TEST(PageWorkers, TheSharedWorkersAreTheCoresOfTheProcess) {
  EXPECT_EQ(&PageWorkers::Shared(), &PageWorkers::Shared());
  EXPECT_EQ(PageWorkers::Shared().threads(), PageWorkers::UsableThreads(1 << 20));
}

}  // namespace
}  // namespace pgstore
