// `qarn-stage clean`: drops every stage table in the target schema that a
// run left behind (a run stopped by a server gone down, a kill, a drop that
// could not be done), listing each on stdout; with --dry-run it only lists.
// The store's advisory lock is held throughout, so no loader works on the
// schema meanwhile; while one does, clean refuses. Returns the exit status.
#pragma once

#include "cmd/qarn-stage/options.h"
#include "cmd/qarn-stage/signals.h"

namespace qarnstage {

int RunClean(const Options& options, const SignalCanceller& signals);

}  // namespace qarnstage
