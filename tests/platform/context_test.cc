/*
 * Checks how contexts end: by a cancel call, by a deadline, through a parent, or when the cancel
 * function is destroyed. An ended context shows it in done(), err(), a readable wake descriptor
 * and its onCancel hooks, and the first cause stays. The last tests cancel across threads.
 */
#include "internal/platform/context.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

std::string errText(const Context& ctx) {
  auto err = ctx.err();
  return err ? err->message() : "<nil>";
}

// A zero timeout makes poll return at once, and nothing is read, so asking doesn't change the
// state of the descriptor.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(Context, BackgroundNeverEnds) {
  const Context bg = Context::Background();
  EXPECT_FALSE(bg.deadline().has_value());
  EXPECT_FALSE(bg.done());
  EXPECT_EQ(errText(bg), "<nil>");
  // There is nothing to wait for, so there is no descriptor; poll ignores entries with a negative
  // one.
  EXPECT_EQ(bg.wakeFd(), -1);
}

TEST(Context, TimeoutEndsWithDeadlineExceeded) {
  const auto before = Clock::now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  ASSERT_TRUE(ctx.deadline().has_value());
  // The deadline is set at some moment between the two clock readings, so it must lie within 30ms
  // of both.
  EXPECT_GE(*ctx.deadline(), before + 30ms);
  EXPECT_LE(*ctx.deadline(), Clock::now() + 30ms);
  EXPECT_FALSE(ctx.done());
  std::this_thread::sleep_until(*ctx.deadline());
  EXPECT_TRUE(ctx.done());
  EXPECT_EQ(errText(ctx), "context deadline exceeded");
  cancel();  // after the deadline the first cause stays
  EXPECT_EQ(errText(ctx), "context deadline exceeded");
}

TEST(Context, CancelEndsWithCanceledAndWakesTheFd) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  const int fd = ctx.wakeFd();
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(readable(fd));
  EXPECT_FALSE(ctx.deadline().has_value());
  cancel();
  EXPECT_TRUE(ctx.done());
  EXPECT_EQ(errText(ctx), "context canceled");
  EXPECT_TRUE(readable(fd));
  cancel();  // again: nothing changes
  EXPECT_EQ(errText(ctx), "context canceled");
}

TEST(Context, CancelBeforeDeadlineKeepsCanceled) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  cancel();
  // Sleeps past the 20ms deadline, which must not replace the cause already set.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(errText(ctx), "context canceled");
}

TEST(Context, ParentEndsChildrenNotTheOtherWay) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithTimeout(parent, 1h);
  auto [grandchild, cancelGrandchild] = WithCancel(child);
  auto [sibling, cancelSibling] = WithCancel(parent);
  // Taken before any cancel, so its waking later shows that the parent's end travels down two
  // levels to a descriptor already handed out.
  const int fd = grandchild.wakeFd();

  cancelSibling();
  EXPECT_FALSE(parent.done());
  EXPECT_FALSE(grandchild.done());

  cancelParent();
  EXPECT_EQ(errText(child), "context canceled");
  EXPECT_EQ(errText(grandchild), "context canceled");
  EXPECT_TRUE(readable(fd));

  // A child made from an ended parent is born ended.
  auto [late, cancelLate] = WithCancel(parent);
  EXPECT_EQ(errText(late), "context canceled");
  EXPECT_TRUE(readable(late.wakeFd()));
}

TEST(Context, ChildDeadlineIsTheEarliestOfTheChain) {
  auto [parent, cancelParent] = WithTimeout(Context::Background(), 50ms);
  auto [later, cancelLater] = WithTimeout(parent, 1h);
  // Asking for an hour can't outlast the parent's 50ms; a child can only shorten the time, as the
  // 10ms one does.
  EXPECT_EQ(later.deadline(), parent.deadline());
  auto [earlier, cancelEarlier] = WithTimeout(parent, 10ms);
  EXPECT_LT(*earlier.deadline(), *parent.deadline());
  auto [plain, cancelPlain] = WithCancel(parent);
  EXPECT_EQ(plain.deadline(), parent.deadline());
  std::this_thread::sleep_until(*parent.deadline());
  EXPECT_EQ(errText(later), "context deadline exceeded");
  EXPECT_EQ(errText(plain), "context deadline exceeded");
}

TEST(Context, DestroyingTheCancelFunctionCancels) {
  Context kept = Context::Background();
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 1h);
    // The copy outlives the block, but the cancel function doesn't. Its destruction ends the
    // context long before the hour is up, so a cancel function must be kept as long as its context
    // is needed.
    kept = ctx;
  }
  EXPECT_EQ(errText(kept), "context canceled");
}

TEST(Context, OnCancelRunsOnceAndCanBeDropped) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int calls = 0;
  int dropped = 0;
  // The returned handle keeps the hook registered. The one below is destroyed before the cancel,
  // so its hook never runs.
  auto kept = ctx.onCancel([&] { ++calls; });
  { auto gone = ctx.onCancel([&] { ++dropped; }); }
  cancel();
  cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  // On a context that has already ended, the hook runs within this call.
  auto after = ctx.onCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
  int never = 0;
  auto background = Context::Background().onCancel([&] { ++never; });
  EXPECT_EQ(never, 0);
}

TEST(Context, CancelWakesAPollInAnotherThreadPromptly) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [ctx, cancelChild] = WithCancel(parent);
  std::atomic<Clock::time_point> woke{};
  std::thread waiter([&, fd = ctx.wakeFd()] {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 10'000);
    woke = Clock::now();
  });
  // Gives the waiter time to enter poll. If it is late, the test still holds, since the descriptor
  // stays readable after the cancel.
  std::this_thread::sleep_for(20ms);
  const auto cancelledAt = Clock::now();
  cancel();
  waiter.join();
  // Far below the 10 seconds poll would wait, so a timeout can't pass for a wake.
  EXPECT_LT(woke.load() - cancelledAt, 500ms);
}

TEST(Context, ConcurrentCancelAndDerivationIsSafe) {
  auto [root, cancelRoot] = WithCancel(Context::Background());
  std::vector<std::thread> threads;
  std::atomic<int> ended{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, root = root] {
      for (int i = 0; i < 200; ++i) {
        auto [ctx, cancel] = WithTimeout(root, 1h);
        // Declared after cancel and so destroyed before it: in odd rounds the hook is gone by the
        // time the cancel function's destruction ends the context.
        auto hook = ctx.onCancel([&] { ended.fetch_add(1); });
        if (i % 2 == 0) cancel();
      }
    });
  }
  std::thread canceller([&] {
    std::this_thread::sleep_for(1ms);
    cancelRoot();
  });
  for (auto& t : threads) t.join();
  canceller.join();
  EXPECT_TRUE(root.done());
  // The 100 even rounds of each of the 8 threads end their context while the hook is held, which
  // gives at least 800. Odd rounds add to that only when the root's end reaches them first.
  EXPECT_GE(ended.load(), 8 * 100);
}

}  // namespace
}  // namespace platform
