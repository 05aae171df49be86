// Keeps a run honest about the store's advisory lock: it is proved still held
// before each table, before the publish and every kLockCheckPeriod in
// between. Once it is lost (its connection terminated, the server
// restarted), the run's context ends and the reason is kept.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "internal/pgstore/store.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace qarnstage {

inline constexpr std::chrono::seconds kLockCheckPeriod{1};
// Each check's limit. A check cut off ends the lock's connection, so it runs
// on a context of its own, never the run's.
inline constexpr std::chrono::seconds kLockCheckTimeout{30};
inline constexpr const char* kLostLock = "lost the advisory lock";

class LockWatch {
 public:
  // REQUIRES: `store` holds its advisory lock, and outlives the watch.
  // Starts the periodic checks.
  LockWatch(pgstore::Store& store, const platform::Context& parent);
  ~LockWatch();  // Stop()
  LockWatch(const LockWatch&) = delete;
  LockWatch& operator=(const LockWatch&) = delete;

  // Ends with the parent, or when the lock is found lost.
  const platform::Context& context() const { return ctx_; }
  // Proves the lock held now; false once it is lost.
  bool Check();
  // "lost the advisory lock: <why>", once it was lost.
  std::optional<platform::Error> Lost() const;
  // Ends the periodic checks; the lock is not checked any more.
  void Stop();

 private:
  LockWatch(pgstore::Store& store, std::pair<platform::Context, platform::CancelFunc> made);
  void watch();

  pgstore::Store& store_;
  platform::Context ctx_;
  platform::CancelFunc cancel_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::optional<platform::Error> lost_;
  std::thread watcher_;
};

}  // namespace qarnstage
