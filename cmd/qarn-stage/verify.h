// `qarn-stage verify DATABASE [TABLE...]`: compares an SQLite file with what
// was published from it, without loading anything. For each table with a
// record in the bookkeeping, both sides are read in key order (the primary
// key; every column for a table without one), the published values rendered
// back to their staged carriers through the recorded conversions; each side
// is digested, and the rows are compared one by one. A table is equal, or
// the first row that differs is named by its key, or the row counts differ.
#pragma once

#include "cmd/qarn-stage/options.h"
#include "cmd/qarn-stage/signals.h"

namespace qarnstage {

// 0 every table equal; 1 a table differs or was never published; 2, 3 as for
// a run.
int RunVerify(const Options& options, const SignalCanceller& signals);

}  // namespace qarnstage
