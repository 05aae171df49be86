// A scope guard: runs its function when the scope ends, on every way out.
// Guards registered later run first, as C++ destroys them in reverse order.
#pragma once

#include <utility>

namespace platform {

template <class F>
class Defer {
 public:
  explicit Defer(F fn) : fn_(std::move(fn)) {}
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;
  ~Defer() {
    if (armed_) fn_();
  }
  // The function will not run.
  void Dismiss() { armed_ = false; }

 private:
  F fn_;
  bool armed_ = true;
};

}  // namespace platform
