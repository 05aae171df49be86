/*
 * Runs each stage as a gate for the next: settings, store, preflight, advisory lock, listing, then
 * drops. A failure before the drops prints one line to stderr and ends with its exit status, while
 * a failed drop is only counted, so the other tables still get their turn. The signal context goes
 * to every store call, and the exit status is chosen after the summary has been printed.
 */
#include "cmd/qarn-stage/clean.h"

#include <chrono>
#include <cstdio>
#include <string>

#include "cmd/qarn-stage/configuration.h"
#include "cmd/qarn-stage/exit_status.h"
#include "internal/pgstore/store.h"

namespace qarnstage {
namespace {

using namespace std::chrono_literals;

// How long each drop may wait for another session that uses the table.
constexpr auto kDropLimit = 30s;

int complain(int status, const std::string& message) {
  std::fprintf(stderr, "qarn-stage: %s\n", message.c_str());
  return status;
}

std::string counted(std::size_t stages) {
  return std::to_string(stages) + (stages == 1 ? " stage table" : " stage tables");
}

}  // namespace

int RunClean(const Options& options, const SignalCanceller& signals) {
  auto settings = LoadSettings(options);
  if (!settings) return complain(kExitUsage, "configuration: " + settings.error().message());
  const platform::Context& ctx = signals.context();
  const std::string& schema = settings->Config.TargetSchema;
  auto store = pgstore::Open(ctx, settings->Config);
  if (!store) return complain(kExitUsage, "target database: " + store.error().message());
  if (auto ready = (*store)->Preflight(ctx); !ready) return complain(kExitTarget, "target: " + ready.error().message());
  // Must come before the listing, so that the names read next cannot be those of a loader at work.
  if (auto locked = (*store)->AcquireLock(ctx); !locked) {
    return complain(kExitTarget, "target: " + locked.error().message());
  }
  auto stages = (*store)->ListStages(ctx);
  if (!stages) return complain(kExitTarget, "target: list the stage tables: " + stages.error().message());
  if (options.DryRun) {
    for (const std::string& stage : *stages) std::printf("stage table: %s.%s\n", schema.c_str(), stage.c_str());
    std::printf("%s in schema %s; --dry-run: nothing dropped\n", counted(stages->size()).c_str(), schema.c_str());
    return kExitVerified;
  }
  std::size_t failed = 0;
  for (const pgstore::StageDrop& drop : (*store)->DropStageTables(ctx, *stages, kDropLimit)) {
    if (drop.Error) {
      ++failed;
      std::printf("not dropped: %s.%s: %s\n", schema.c_str(), drop.Stage.c_str(), drop.Error->message().c_str());
    } else {
      std::printf("dropped: %s.%s\n", schema.c_str(), drop.Stage.c_str());
    }
  }
  // Whatever was not reported with an error counts as dropped: 5 listed and 2 errors print "3
  // stage tables dropped".
  std::printf("%s dropped from schema %s\n", counted(stages->size() - failed).c_str(), schema.c_str());
  std::fflush(stdout);
  // A signal outranks failed drops in the exit status, because the cancelled context can itself be
  // what made them fail.
  if (signals.signal() != 0) return ExitForSignal(signals.signal());
  if (failed > 0) return complain(kExitTableFailed, counted(failed) + " could not be dropped");
  return kExitVerified;
}

}  // namespace qarnstage
