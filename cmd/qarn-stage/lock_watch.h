// Keeps a run honest about the store's advisory lock: it is proved still held
// before each table (unless proved less than kTableProofAge before), before
// the publish and every kLockCheckPeriod in between. Once it is lost (its
// connection terminated, the server restarted), the run's context ends and
// the reason is kept.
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
// How old a proof may be that a table starts on: tables of a few rows follow
// one another every few milliseconds, and a round trip before each would
// cost as much as a tenth of its staging.
inline constexpr std::chrono::milliseconds kTableProofAge{100};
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
  // As Check, unless a check proved the lock held less than `age` ago: then
  // true at once.
  bool CheckUnlessProvenWithin(std::chrono::steady_clock::duration age);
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
  std::optional<std::chrono::steady_clock::time_point> provenAt_;  // when a check last proved it held
  std::thread watcher_;
};

}  // namespace qarnstage
