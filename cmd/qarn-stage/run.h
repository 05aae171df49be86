// One run of qarn-stage: configuration, the SQLite source, the target's
// preflight and lock, the staging of every table, the publish or the clean-up,
// the summary and the report. Returns the exit status (exit_status.h).
#pragma once

#include "cmd/qarn-stage/options.h"
#include "cmd/qarn-stage/signals.h"

namespace qarnstage {

int Run(const Options& options, const SignalCanceller& signals);

}  // namespace qarnstage
