// The exit statuses of qarn-stage.
#pragma once

namespace qarnstage {

inline constexpr int kExitVerified = 0;     // every table verified (and published, if asked)
inline constexpr int kExitTableFailed = 1;  // a table failed, or nothing could be staged
inline constexpr int kExitUsage = 2;        // bad command line, configuration or SQLite file
inline constexpr int kExitTarget = 3;       // the target cannot be reached, prepared or locked, or the lock was lost
inline constexpr int kExitPublishUnknown = 4;  // COMMIT of the publish sent; whether it committed is unknown

// A run cancelled by a signal ends with 128 + the signal's number (130 for
// SIGINT, 143 for SIGTERM).
inline int ExitForSignal(int signal) { return 128 + signal; }

}  // namespace qarnstage
