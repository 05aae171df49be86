#include "cmd/qarn-stage/run.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <set>

#include "cmd/qarn-stage/carrier_plan.h"
#include "cmd/qarn-stage/commit_outcome.h"
#include "cmd/qarn-stage/configuration.h"
#include "cmd/qarn-stage/exit_status.h"
#include "cmd/qarn-stage/lock_watch.h"
#include "cmd/qarn-stage/plan_print.h"
#include "cmd/qarn-stage/progress.h"
#include "cmd/qarn-stage/publish.h"
#include "cmd/qarn-stage/publish_setup.h"
#include "cmd/qarn-stage/read_beside.h"
#include "cmd/qarn-stage/verify.h"
#include "cmd/qarn-stage/report.h"
#include "cmd/qarn-stage/stage_tables.h"
#include "cmd/qarn-stage/summary.h"
#include "cmd/qarn-stage/target_name.h"
#include "internal/platform/format.h"
#include "internal/platform/numbers.h"
#include "internal/platform/random.h"

namespace qarnstage {
namespace {

using platform::Result;
using namespace std::chrono_literals;

constexpr auto kDropAllLimit = 30s;
// The catalog counts the rows of a table in spans, on this many SQLite
// connections at least.
constexpr int kCatalogReaders = 8;

void complain(const std::string& message) { std::fprintf(stderr, "qarn-stage: %s\n", message.c_str()); }

// A random (version 4) UUID: the snapshot identifier every row of the run carries.
Result<std::string> newSnapshot() {
  std::array<std::uint8_t, 16> bytes{};
  QARN_TRY(platform::SecureRandom(bytes));
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  const std::string hex = platform::HexBytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), 16));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// The carrier of every column of the catalog, from the choices of --carrier;
// the catalog's indexes are then carried as the carriers allow.
Result<std::vector<TableCarriers>> planCatalog(sqlitesource::Catalog& catalog, const Options& options) {
  std::vector<CarrierChoice> choices;
  for (const std::string& text : options.Carriers) {
    QARN_ASSIGN_OR_RETURN(CarrierChoice choice, ParseCarrierChoice(text));
    choices.push_back(std::move(choice));
  }
  QARN_ASSIGN_OR_RETURN(std::vector<TableCarriers> plans, PlanCarriers(catalog, choices));
  CarryIndexes(catalog, plans);
  return plans;
}

bool carriesAll(const std::vector<TableCarriers>& plans, const sqlitesource::Catalog& catalog) {
  return catalog.Unreadable.empty() &&
         std::ranges::all_of(plans, [](const TableCarriers& plan) { return plan.Problems.empty(); });
}

// --plan: the carrier plan of the SQLite file, printed; PostgreSQL is not touched.
int printPlan(const Options& options, const SignalCanceller& signals) {
  auto source = sqlitesource::Source::Open(options.Database, signals.context(), kCatalogReaders);
  if (!source) {
    complain(source.error().message());
    return kExitUsage;
  }
  auto catalog = (*source)->ReadCatalog(signals.context(), options.Tables, sqlitesource::ContentDigests::Later);
  if (!catalog) {
    complain(catalog.error().message());
    return signals.signal() != 0 ? ExitForSignal(signals.signal()) : kExitUsage;
  }
  auto plans = planCatalog(*catalog, options);
  if (!plans) {
    complain(plans.error().message());
    return kExitUsage;
  }
  PrintCarrierPlan(stdout, *plans, catalog->Unreadable);
  std::fflush(stdout);
  return carriesAll(*plans, *catalog) ? kExitVerified : kExitTableFailed;
}

// The result of a table that cannot be staged as it is: refused, with every column that cannot be carried.
TableResult refusedTable(const protocol::TableManifest& manifest, const TableCarriers& plan) {
  std::string problems;
  for (const std::string& problem : plan.Problems) problems += (problems.empty() ? "" : "; ") + problem;
  std::optional<std::int64_t> row;
  if (plan.FirstProblemRow > 0) row = plan.FirstProblemRow;
  return TableResult{.Manifest = manifest,
                     .State = TableState::Refused,
                     .Failure = Failure{"cannot be carried: " + problems, "", plan.FirstProblemColumn, row},
                     .Carriers = plan.Columns};
}

// The files the run reads, which its report must never replace.
std::vector<RunInput> runInputs(const Options& options) {
  std::vector<RunInput> inputs{{"the SQLite database", options.Database}};
  if (options.EnvFile) inputs.push_back({"the environment file", *options.EnvFile});
  return inputs;
}

PublishChoices PublishChoicesOf(const Options& options) {
  return {.Exact = options.Exact,
          .Jsonb = options.Jsonb,
          .KeepSystemColumns = options.KeepSystemColumns,
          .StrictKeys = options.StrictKeys,
          .Types = options.Types};
}

class Runner {
 public:
  Runner(const Options& options, const Settings& settings, const SignalCanceller& signals)
      : options_(options),
        settings_(settings),
        signals_(signals),
        display_(stderr, options.Quiet         ? Progress::Mode::Quiet
                         : isatty(STDERR_FILENO) ? Progress::Mode::Terminal
                                                 : Progress::Mode::Log) {
    run_.Database = options.Database;
    run_.Schema = settings.Config.TargetSchema;
    run_.PublishAsked = options.Publish;
  }

  int run() {
    run_.ExitStatus = stageAll();
    if (watch_) watch_->Stop();
    if (staging_) findLeftStages();
    close();
    if (!options_.Quiet && catalog_) PrintSummary(stdout, run_, catalog_->Indexes, catalog_->NotCarried);
    if (options_.Quiet) complainFailures();
    PrintKeptStages(stdout, run_);
    PrintLeftStages(stdout, run_);
    std::fflush(stdout);
    if (!options_.ReportPath.empty()) {
      if (auto written = WriteReport(options_.ReportPath, run_, catalog_ ? catalog_->NotCarried : noOmissions_,
                                     runInputs(options_), signals_.context());
          !written) {
        complain(written.error().message());
        if (run_.ExitStatus == kExitVerified) run_.ExitStatus = kExitTableFailed;
      }
    }
    if (store_) store_->Close();
    return run_.ExitStatus;
  }

 private:
  // The message that ends a run once the stage tables are accounted for:
  // Before + what became of the stage tables + After.
  struct Closing {
    std::string Before;
    std::string After;
  };

  const platform::Context& ctx() const { return signals_.context(); }
  // The context of the work done under the lock: it also ends when the lock is lost.
  const platform::Context& locked() const { return watch_ ? watch_->context() : ctx(); }

  // The status of a step that failed: the lock lost, cancelled, or `status` with the error.
  int stop(int status, const std::string& message) {
    if (watch_ && watch_->Lost()) return lostLock();
    if (signals_.signal() != 0) return cancelled();
    run_.Error = message;
    complain(message);
    return status;
  }

  void complainFailures() const {
    for (const TableResult& table : run_.Tables) {
      if (table.Failure) complain("table " + DisplayName(table.Manifest.Name) + " failed: " + table.Failure->Text());
    }
  }

  int cancelled() {
    closing_ = Closing{platform::Sprintf("cancelled by signal %d; ", {signals_.signal()}), ""};
    return ExitForSignal(signals_.signal());
  }

  int lostLock() {
    closing_ = Closing{watch_->Lost()->message() + "; ", ""};
    return kExitTarget;
  }

  int stageAll() {
    auto snapshot = newSnapshot();
    if (!snapshot) return stop(kExitTableFailed, snapshot.error().message());
    run_.Snapshot = *snapshot;
    // Three SQLite connections per job, all on one snapshot: one for the
    // pages staged, one for the content digest's pass and one for the
    // restore proof's reading beside them.
    auto source = sqlitesource::Source::Open(options_.Database, ctx(), std::max(3 * settings_.Jobs, kCatalogReaders));
    if (!source) return stop(kExitUsage, source.error().message());
    source_ = std::move(*source);
    if (auto known = source_->CheckTables(ctx(), options_.Tables); !known) {
      return stop(kExitUsage, known.error().message());
    }
    // The catalog is read while the target is reached and locked; a target
    // that fails stops it, and the target's failure comes first.
    ReadBeside<sqlitesource::Catalog> catalog(ctx(), [this](const platform::Context& readCtx) {
      return source_->ReadCatalog(readCtx, options_.Tables, sqlitesource::ContentDigests::Later);
    });
    auto store = pgstore::Open(ctx(), settings_.Config);
    if (!store) return stop(kExitUsage, "target database: " + store.error().message());
    store_ = std::move(*store);
    if (auto ready = store_->Preflight(ctx()); !ready) {
      return stop(kExitTarget, "target: " + ServerText(ready.error()));
    }
    display_.Log("qarn-stage: " + options_.Database + " into " + TargetName(ctx(), store_->Pool(), run_.Schema));
    if (auto locked = store_->AcquireLock(ctx()); !locked) {
      return stop(kExitTarget, "target: " + ServerText(locked.error()));
    }
    auto before = store_->ListStages(ctx());
    if (!before) return stop(kExitTarget, "target: list the stage tables: " + ServerText(before.error()));
    stagesBefore_ = std::set<std::string>(before->begin(), before->end());
    watch_.emplace(*store_, ctx());
    display_.Log("qarn-stage: reading the SQLite catalog and counting the values");
    auto& read = catalog.Wait();
    if (!read) return stop(kExitUsage, read.error().message());
    catalog_ = std::move(*read);
    if (catalog_->Tables.empty() && catalog_->Unreadable.empty()) {
      return stop(kExitTableFailed, "the SQLite database holds no table to stage");
    }
    auto plans = planCatalog(*catalog_, options_);
    if (!plans) return stop(kExitUsage, plans.error().message());
    plans_ = std::move(*plans);
    const bool refused = setAsideRefused();
    if (refused && options_.Publish && !options_.SkipFailing) {
      for (const protocol::TableManifest& table : catalog_->Tables) {
        run_.Tables.push_back(
            TableResult{.Manifest = table, .State = TableState::NotStaged, .Carriers = planOf(table.Name).Columns});
      }
      sortTables();
      run_.Error = "a table cannot be carried: nothing staged, nothing published (--skip-failing publishes the others)";
      return kExitTableFailed;
    }
    if (catalog_->Tables.empty()) return stagedNothing(refused);
    // From here on each table is the manifest the store stages it from: its carriers' declared types.
    for (protocol::TableManifest& table : catalog_->Tables) table = planOf(table.Name).Carried;
    if (const int planned = planPublish(); planned != kExitVerified) return planned;
    if (catalog_->Tables.empty()) {
      display_.Log("qarn-stage: every table is unchanged since its last publish: nothing staged");
      return stagedNothing(refused);
    }
    std::vector<TableToStage> toStage;
    for (const protocol::TableManifest& table : catalog_->Tables) {
      const TableCarriers& plan = planOf(table.Name);
      toStage.push_back({table, plan.Options, plan.Content});
    }
    StagingJob job{*source_, *store_, run_.Snapshot, settings_.Jobs, settings_.PageRows, settings_.PageBytes, display_};
    job.BeforeTable = [this] { return watch_->CheckUnlessProvenWithin(kTableProofAge); };
    staging_ = true;
    for (TableResult& result : StageTables(locked(), job, toStage)) {
      result.Carriers = planOf(result.Manifest.Name).Columns;
      run_.Tables.push_back(std::move(result));
    }
    sortTables();
    return settle(refused);
  }

  // The tables that cannot be staged (a column that cannot be carried, rows
  // that cannot be read in order) as refused results, logged at once and
  // taken out of the catalog's tables; whether there were any.
  bool setAsideRefused() {
    for (const TableCarriers& plan : plans_) {
      if (plan.Problems.empty()) continue;
      const auto table = std::ranges::find(catalog_->Tables, plan.Table, &protocol::TableManifest::Name);
      run_.Tables.push_back(refusedTable(*table, plan));
    }
    std::erase_if(catalog_->Tables, [&](const protocol::TableManifest& table) { return !planOf(table.Name).Problems.empty(); });
    for (const sqlitesource::Omission& table : catalog_->Unreadable) {
      run_.Tables.push_back(TableResult{.Manifest = {.Name = table.Name, .ObjectType = "table"},
                                        .State = TableState::Refused,
                                        .Failure = Failure{"cannot be read: " + table.Reason, "", "", std::nullopt}});
    }
    for (const TableResult& table : run_.Tables) {
      display_.Log("qarn-stage: refused: table " + DisplayName(table.Manifest.Name) + ": " + table.Failure->Text());
    }
    return !run_.Tables.empty();
  }

  int stagedNothing(bool refused) {
    sortTables();
    return refused ? kExitTableFailed : kExitVerified;
  }

  const TableCarriers& planOf(const std::string& table) const {
    return *std::ranges::find(plans_, table, &TableCarriers::Table);
  }

  // The tables in name order, as the catalog lists them.
  void sortTables() {
    std::ranges::stable_sort(run_.Tables, {}, [](const TableResult& table) { return table.Manifest.Name; });
  }

  // What a publish will make of the tables, and every property of their
  // schema that is not carried; with --publish, every name clash and asked
  // type found before anything is staged.
  int planPublish() {
    std::vector<std::string> names;
    for (const protocol::TableManifest& table : catalog_->Tables) names.push_back(table.Name);
    auto details = source_->ReadDetails(locked(), names);
    if (!details) return stop(kExitUsage, details.error().message());
    auto plan = PlanPublish(*details, catalog_->Indexes, PublishChoicesOf(options_));
    if (!plan) return stop(kExitUsage, plan.error().message());
    plan_ = std::move(*plan);
    AddOmissions(catalog_->NotCarried, plan_.NotCarried);
    if (!options_.Publish) return kExitVerified;
    auto setup = PreparePublish(locked(), *store_, run_.Schema, options_.Database, catalog_->Tables, plan_,
                                options_.Bootstrap, [this](const protocol::TableManifest& table) {
                                  return source_->ContentDigest(locked(), table);
                                });
    if (!setup) return stop(kExitTarget, "target: " + ServerText(setup.error()));
    bookkeeping_ = {setup->Record, run_.Snapshot, setup->SourceFileSHA256};
    run_.NotRecorded = setup->NotRecorded;
    run_.Skipped = setup->Skipped;
    std::erase_if(catalog_->Tables, [&](const protocol::TableManifest& table) {
      return std::ranges::find(run_.Skipped, table.Name, &SkippedTable::Name) != run_.Skipped.end();
    });
    auto problems = CheckBeforeStaging(locked(), *store_, run_.Schema, catalog_->Tables, plan_, options_.Replace);
    if (!problems) return stop(kExitTarget, "target: " + problems.error().message());
    for (const std::string& problem : *problems) complain(problem);
    if (!problems->empty()) return stop(kExitTableFailed, "nothing staged: the publish cannot succeed");
    return kExitVerified;
  }

  // Publishes, keeps or drops the verified stage tables. `refused`: a table
  // could not be staged, so the run fails even when the others publish.
  int settle(bool refused) {
    std::vector<pgstore::StagedTable> staged;
    bool allVerified = true;
    for (const TableResult& table : run_.Tables) {
      if (table.Staged) staged.push_back(*table.Staged);
      allVerified = allVerified && (table.State == TableState::Verified || table.State == TableState::Refused);
    }
    if (!watch_->Check()) return dropAll(staged, lostLock());
    const int done = refused ? kExitTableFailed : kExitVerified;
    if (signals_.signal() != 0) return dropAll(staged, cancelled());
    if (!options_.Publish) {
      if (options_.Drop) return dropAll(staged, allVerified ? done : kExitTableFailed);
      setFates(TableFate::Kept);
      return allVerified ? done : kExitTableFailed;
    }
    if (!allVerified) {
      closing_ = Closing{"a table failed: nothing published, ", ""};
      return dropAll(staged, kExitTableFailed);
    }
    const auto publishStart = std::chrono::steady_clock::now();
    auto published = Publish(locked(), *store_, run_.Schema, staged, catalog_->Indexes, plan_, bookkeeping_,
                             options_.Replace);
    if (!published) return publishFailed(staged, published.error());
    run_.PublishSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - publishStart).count();
    run_.Indexes = std::move(published->Indexes);
    run_.PublishedTables = std::move(published->Tables);
    AddOmissions(catalog_->NotCarried, published->NotCarried);
    run_.Published = true;
    setFates(TableFate::Published);
    if (signals_.signal() != 0) {
      display_.Log(platform::Sprintf("qarn-stage: signal %d came during the COMMIT, too late to cancel: published",
                                     {signals_.signal()}));
    }
    return done;
  }

  int publishFailed(const std::vector<pgstore::StagedTable>& staged, const platform::Error& error) {
    if (error.Is(kCommitOutcomeUnknown)) {
      // The stage tables may be published by now: nothing is dropped.
      run_.PublishUnknown = true;
      setFates(TableFate::Unknown);
      run_.Error = "publish " + error.message();
      complain(run_.Error);
      return kExitPublishUnknown;
    }
    if (watch_->Lost()) return dropAll(staged, lostLock());
    if (signals_.signal() != 0) return dropAll(staged, cancelled());
    closing_ = Closing{"publish failed, nothing published, ", ": " + ServerText(error)};
    return dropAll(staged, kExitTableFailed);
  }

  // Drops the verified stage tables; each one's fate says whether it is gone.
  int dropAll(const std::vector<pgstore::StagedTable>& staged, int status) {
    std::vector<std::string> stages;
    for (const pgstore::StagedTable& table : staged) stages.push_back(table.Stage);
    // Each drop is bounded on its own, all of them together by kDropAllLimit.
    auto [cleanup, stop] = platform::WithTimeout(platform::Context::Background(), kDropAllLimit);
    std::set<std::string> notDropped;
    for (const pgstore::StageDrop& drop : store_->DropStageTables(cleanup, stages)) {
      if (drop.Error) notDropped.insert(drop.Stage);
    }
    for (TableResult& table : run_.Tables) {
      if (table.Staged) table.Fate = notDropped.contains(table.Staged->Stage) ? TableFate::NotDropped : TableFate::Dropped;
    }
    return status;
  }

  // Names the stage tables of this run that are still there and should not
  // be: those its drops missed (a failed table's among them), found by
  // listing the schema. Without the lock, another store may have created
  // stage tables since: only the verified ones are named then.
  void findLeftStages() {
    std::set<std::string> left, intended;
    for (const TableResult& table : run_.Tables) {
      if (table.Fate == TableFate::NotDropped) left.insert(table.Staged->Stage);
      if (table.Fate == TableFate::Kept || table.Fate == TableFate::Unknown) intended.insert(table.Staged->Stage);
    }
    auto [cleanup, stop] = pgstore::CleanupContext();
    if (watch_->Lost()) {
      run_.LeftUnknown = "the advisory lock was lost, so the stage tables of failed tables cannot be told apart";
    } else if (auto now = store_->ListStages(cleanup)) {
      const std::set<std::string> present(now->begin(), now->end());
      // A drop whose answer was lost may have been done all the same.
      for (TableResult& table : run_.Tables) {
        if (table.Fate == TableFate::NotDropped && !present.contains(table.Staged->Stage)) {
          table.Fate = TableFate::Dropped;
          left.erase(table.Staged->Stage);
        }
      }
      for (const std::string& stage : present) {
        if (!stagesBefore_.contains(stage) && !intended.contains(stage)) left.insert(stage);
      }
    } else {
      run_.LeftUnknown = "the stage tables cannot be listed: " + now.error().message();
    }
    run_.LeftStages.assign(left.begin(), left.end());
  }

  // The closing message, with what became of the stage tables.
  void close() {
    const std::string note = leftNote();
    if (closing_) {
      run_.Error = closing_->Before + (note.empty() ? "every stage table dropped" : note) + closing_->After;
    } else if (!note.empty()) {
      run_.Error += (run_.Error.empty() ? "" : "; ") + note;
    } else {
      return;
    }
    complain(run_.Error);
  }

  // The stage tables left behind, for the closing message; empty when none is.
  std::string leftNote() const {
    std::string note;
    if (!run_.LeftStages.empty()) {
      note = "stage tables left behind:";
      for (const std::string& stage : run_.LeftStages) note += " " + run_.Schema + "." + stage;
    }
    if (!run_.LeftUnknown.empty()) {
      note += (note.empty() ? "" : "; ") + std::string("other stage tables may be left behind (") +
              run_.LeftUnknown + ")";
    }
    if (note.empty()) return note;
    return note + " (qarn-stage clean --schema " + run_.Schema + " drops them)";
  }

  void setFates(TableFate fate) {
    for (TableResult& table : run_.Tables) {
      if (table.Staged) table.Fate = fate;
    }
  }

  const Options& options_;
  const Settings& settings_;
  const SignalCanceller& signals_;
  Progress display_;
  RunResult run_;
  std::unique_ptr<sqlitesource::Source> source_;
  std::unique_ptr<pgstore::Store> store_;
  std::optional<LockWatch> watch_;
  std::set<std::string> stagesBefore_;  // stage tables that were there before the run
  bool staging_ = false;                // stage tables may have been created
  std::optional<Closing> closing_;
  std::optional<sqlitesource::Catalog> catalog_;
  std::vector<TableCarriers> plans_;  // one per table of the catalog as read
  PublishPlan plan_;
  PublishBookkeeping bookkeeping_;
  const std::vector<sqlitesource::Omission> noOmissions_;
};

}  // namespace

int Run(const Options& options, const SignalCanceller& signals) {
  if (options.Plan) return printPlan(options, signals);
  if (options.Verify) return RunVerify(options, signals);
  auto settings = LoadSettings(options, signals.context());
  if (!settings && signals.signal() != 0) {
    complain(platform::Sprintf("cancelled by signal %d", {signals.signal()}));
    return ExitForSignal(signals.signal());
  }
  if (!settings) {
    complain("configuration: " + settings.error().message());
    return kExitUsage;
  }
  if (!options.ReportPath.empty()) {
    if (auto safe = CheckReportPath(options.ReportPath, runInputs(options)); !safe) {
      complain(safe.error().message());
      return kExitUsage;
    }
  }
  return Runner(options, *settings, signals).run();
}

}  // namespace qarnstage
