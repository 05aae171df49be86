// Deadlines and cancellation. Every operation of the store takes a Context
// and runs each of its statements under it; when the context is cancelled or
// its deadline passes, the statement is cut off with the error "context
// canceled" or "context deadline exceeded". A Context is a cheap, copyable,
// thread-safe value:
//
//   auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
//
// A derived context ends with its parent, at its own deadline, or when its
// CancelFunc runs or is destroyed.
#pragma once

#include "internal/platform/context.h"

namespace qarn::pgstore {

using ::platform::CancelFunc;
using ::platform::Context;
using ::platform::kCanceled;
using ::platform::kDeadlineExceeded;
using ::platform::WithCancel;
using ::platform::WithDeadline;
using ::platform::WithTimeout;

}  // namespace qarn::pgstore
