// Cancellation and deadline contexts. A Context is a cheap, copyable value
// shared by every copy; it is thread-safe. A child ends when its parent ends,
// when its own deadline passes, or when its cancel function runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/platform/error.h"

namespace platform {

namespace detail {
struct ContextState;
}

class CancelFunc;

inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";
inline constexpr const char* kCanceled = "context canceled";

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Never ends; has no deadline.
  static Context Background();

  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> deadline() const;
  // True once cancelled or past the deadline.
  bool done() const;
  // "context canceled" or "context deadline exceeded", whichever ended it
  // first; nothing while the context is live.
  std::optional<Error> err() const;

  // A file descriptor that becomes readable once the context is cancelled
  // (directly or through an ancestor), for poll() beside other descriptors;
  // -1 for a context that cannot be cancelled. Reaching the deadline does not
  // make it readable: waiters bound their wait by deadline() themselves.
  // Owned by the context; never read or close it.
  int wakeFd() const;

  // Runs `fn` once, on the cancelling thread, when the context is cancelled;
  // at once when it already is. Dropping the Subscription unregisters `fn`
  // (it may still be running on another thread then, so `fn` must own what
  // it touches). Like wakeFd(), not triggered by the deadline.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

   private:
    friend class Context;
    Subscription(std::weak_ptr<detail::ContextState> state, std::uint64_t id);
    void reset();
    std::weak_ptr<detail::ContextState> state_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Subscription onCancel(std::function<void()> fn) const;

 private:
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ContextState> state_;
};

// Cancels the context it came with, and so every context derived from it.
// Calling it again does nothing. Destroying it cancels too, so a derived
// context never outlives the scope that made it.
class CancelFunc {
 public:
  CancelFunc(CancelFunc&&) noexcept = default;
  CancelFunc& operator=(CancelFunc&& other) noexcept;
  CancelFunc(const CancelFunc&) = delete;
  CancelFunc& operator=(const CancelFunc&) = delete;
  ~CancelFunc();
  void operator()() const;

 private:
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Context::Clock::time_point);
  explicit CancelFunc(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ContextState> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// The child's deadline is the earlier of `deadline` and the parent's.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout);

}  // namespace platform
