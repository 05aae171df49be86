// qarn-stage [options] DATABASE [TABLE...]: stages an SQLite database into
// PostgreSQL, verified end to end; qarn-stage clean drops the stage tables
// that runs left behind. See options.h and configuration.h.

#include <iostream>
#include <variant>

#include "cmd/qarn-stage/clean.h"
#include "cmd/qarn-stage/options.h"
#include "cmd/qarn-stage/run.h"
#include "cmd/qarn-stage/signals.h"

int main(int argc, char** argv) {
  // Before any other thread exists, so that every thread blocks the signals.
  const qarnstage::SignalCanceller signals;
  auto parsed = qarnstage::ParseCommandLine(argc, argv, std::cout, std::cerr);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const auto& options = std::get<qarnstage::Options>(parsed);
  if (options.Clean) return qarnstage::RunClean(options, signals);
  return qarnstage::Run(options, signals);
}
