/*
 * Implements cancellation as a tree of shared states: a child holds its parent strongly, a parent
 * its children weakly. The first cancel fixes the reason, wakes the eventfd, runs the hooks and
 * then passes the same reason down to the children. A deadline that merely passes triggers none of
 * this: done and err notice it by reading the clock, so whoever waits on the descriptor must bound
 * the wait by deadline() as well.
 */
#include "internal/platform/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace platform {
namespace detail {

struct ContextState {
  ContextState(std::shared_ptr<ContextState> parentState, std::optional<Context::Clock::time_point> until,
               bool canBeCancelled)
      : parent(std::move(parentState)), deadline(until), cancellable(canBeCancelled) {}
  ContextState(const ContextState&) = delete;
  ContextState& operator=(const ContextState&) = delete;
  ~ContextState() {
    if (fd >= 0) ::close(fd);
  }

  bool expired() const { return deadline && Context::Clock::now() >= *deadline; }

  // Ends the context with `why` (or with the deadline error when the deadline
  // has already passed) and then every child, outside the lock.
  void cancel(std::string why) {
    std::vector<std::weak_ptr<ContextState>> kids;
    std::map<std::uint64_t, std::function<void()>> hooks;
    {
      std::lock_guard guard(mu);
      // The first reason stands; later cancels, such as the one from ~CancelFunc, change nothing.
      if (reason) return;
      reason = expired() ? std::string(kDeadlineExceeded) : std::move(why);
      if (fd >= 0) signalFd();
      kids.swap(children);
      // Taken out under the lock but run after it is released, because a hook may call err() or
      // reset a subscription, which lock the same non-recursive mutex.
      hooks.swap(callbacks);
      why = *reason;
    }
    for (auto& [id, hook] : hooks) hook();
    for (auto& weak : kids) {
      if (auto kid = weak.lock()) kid->cancel(why);
    }
  }

  void signalFd() const {
    const std::uint64_t one = 1;
    // An eventfd counter cannot overflow with one write; nothing to handle.
    [[maybe_unused]] auto written = ::write(fd, &one, sizeof one);
  }

  const std::shared_ptr<ContextState> parent;  // keeps the chain alive
  const std::optional<Context::Clock::time_point> deadline;
  // False only for the background state, which therefore never has a reason, children, hooks or a
  // descriptor.
  const bool cancellable;

  mutable std::mutex mu;
  std::optional<std::string> reason;
  int fd = -1;
  std::vector<std::weak_ptr<ContextState>> children;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  // Starts at 1 so that id 0, left in a moved-from or reset subscription, matches no hook.
  std::uint64_t nextCallback = 1;
};

}  // namespace detail

using detail::ContextState;

Context Context::Background() {
  static const auto background = std::make_shared<ContextState>(nullptr, std::nullopt, false);
  return Context(background);
}

std::optional<Context::Clock::time_point> Context::deadline() const { return state_->deadline; }

bool Context::done() const {
  if (state_->cancellable) {
    std::lock_guard guard(state_->mu);
    if (state_->reason) return true;
  }
  return state_->expired();
}

std::optional<Error> Context::err() const {
  if (state_->cancellable) {
    std::lock_guard guard(state_->mu);
    if (state_->reason) return Error(*state_->reason);
  }
  if (state_->expired()) return Error(kDeadlineExceeded);
  return std::nullopt;
}

int Context::wakeFd() const {
  if (!state_->cancellable) return -1;
  std::lock_guard guard(state_->mu);
  if (state_->fd < 0) {
    state_->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // A descriptor first asked for after the cancel must be readable at once, or its waiter would
    // miss the event. The state owns it and closes it on destruction, so the caller must keep a
    // Context alive while using it.
    if (state_->fd >= 0 && state_->reason) state_->signalFd();
  }
  return state_->fd;
}

Context::Subscription Context::onCancel(std::function<void()> fn) const {
  if (!state_->cancellable) return Subscription();
  {
    std::lock_guard guard(state_->mu);
    if (!state_->reason) {
      const std::uint64_t id = state_->nextCallback++;
      state_->callbacks.emplace(id, std::move(fn));
      return Subscription(state_, id);
    }
  }
  // Already ended: the hook runs right here on the calling thread, before onCancel returns and
  // with the lock released.
  fn();
  return Subscription();
}

Context::Subscription::Subscription(std::weak_ptr<ContextState> state, std::uint64_t id)
    : state_(std::move(state)), id_(id) {}

Context::Subscription::Subscription(Subscription&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Context::Subscription& Context::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Context::Subscription::~Subscription() { reset(); }

void Context::Subscription::reset() {
  if (auto state = state_.lock()) {
    std::lock_guard guard(state->mu);
    // Once cancel has taken the hooks there is nothing left to erase, and this does not wait for a
    // hook that is already running.
    state->callbacks.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

CancelFunc& CancelFunc::operator=(CancelFunc&& other) noexcept {
  if (this != &other) {
    (*this)();
    state_ = std::move(other.state_);
  }
  return *this;
}

CancelFunc::~CancelFunc() { (*this)(); }

void CancelFunc::operator()() const {
  if (state_) state_->cancel(kCanceled);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return WithDeadline(parent, Context::Clock::time_point::max());
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  std::optional<Context::Clock::time_point> until = parent.state_->deadline;
  // A child can only shorten the time: under a parent with 10 s left, asking for 30 s still gives
  // 10 s. The maximum time point means no deadline of its own.
  if (deadline != Context::Clock::time_point::max() && (!until || deadline < *until)) until = deadline;
  auto child = std::make_shared<ContextState>(parent.state_, until, true);
  ContextState& up = *parent.state_;
  if (up.cancellable) {
    std::unique_lock guard(up.mu);
    // Checked under the same lock as the registration below, so a concurrent cancel either is seen
    // here or finds the child in the list.
    if (up.reason) {
      std::string why = *up.reason;
      guard.unlock();
      child->cancel(std::move(why));
    } else {
      // Ended children do not unregister themselves; sweeping here keeps a long-lived parent's
      // list from growing without bound.
      std::erase_if(up.children, [](const std::weak_ptr<ContextState>& kid) { return kid.expired(); });
      up.children.push_back(child);
    }
  }
  return {Context(child), CancelFunc(child)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout) {
  const auto now = Context::Clock::now();
  const auto room = Context::Clock::time_point::max() - now;
  // Adding a huge timeout would overflow the clock, so it is capped one tick below the maximum,
  // which WithDeadline would read as no deadline.
  return WithDeadline(parent, timeout >= room ? Context::Clock::time_point::max() - Context::Clock::duration(1)
                                              : now + timeout);
}

}  // namespace platform
