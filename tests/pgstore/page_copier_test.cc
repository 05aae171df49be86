// The page copier: copies run one at a time, in the order handed over and
// off the caller's thread, each result awaited in that order; once a copy
// fails, the ones handed after it are not run; one handed while another runs
// starts when that one ends, with no call from the caller in between.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/pgstore/page_copier.h"

namespace pgstore {
namespace {

TEST(PageCopier, CopiesInOrderOffTheCallersThreadAndOneAtATime) {
  PageCopier copier;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> onCaller{false};
  const auto caller = std::this_thread::get_id();
  for (int i = 0; i < 20; ++i) {
    copier.Hand([&, i]() -> platform::Result<void> {
      overlapped = overlapped || ++running > 1;
      onCaller = onCaller || std::this_thread::get_id() == caller;
      std::this_thread::yield();
      order.push_back(i);
      --running;
      return {};
    });
  }
  EXPECT_EQ(copier.Pending(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(copier.Await().has_value()) << "copy " << i;
  EXPECT_EQ(copier.Pending(), 0u);
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_FALSE(overlapped) << "two copies ran at once";
  EXPECT_FALSE(onCaller) << "a copy ran on the caller's thread";
  EXPECT_FALSE(copier.Await().has_value()) << "awaited with nothing pending";
}

TEST(PageCopier, NoCopyRunsAfterOneFails) {
  PageCopier copier;
  std::atomic<int> ran{0};
  copier.Hand([&]() -> platform::Result<void> { return ++ran, platform::Result<void>{}; });
  copier.Hand([&]() -> platform::Result<void> { return ++ran, platform::Fail("the server said no"); });
  copier.Hand([&]() -> platform::Result<void> { return ++ran, platform::Result<void>{}; });
  EXPECT_TRUE(copier.Await().has_value());
  auto failed = copier.Await();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "the server said no");
  auto skipped = copier.Await();
  ASSERT_FALSE(skipped.has_value());
  EXPECT_EQ(skipped.error().message(), "not copied: the copy of a page before it failed");
  EXPECT_EQ(ran.load(), 2);
}

TEST(PageCopier, TheNextCopyStartsWhenTheOneBeforeEnds) {
  PageCopier copier;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> secondStarted;
  copier.Hand([released]() -> platform::Result<void> {
    released.wait();
    return {};
  });
  copier.Hand([&]() -> platform::Result<void> {
    secondStarted.set_value();
    return {};
  });
  release.set_value();
  // The caller awaits nothing before the second copy has run.
  EXPECT_EQ(secondStarted.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(copier.Await().has_value());
  EXPECT_TRUE(copier.Await().has_value());
}

}  // namespace
}  // namespace pgstore
