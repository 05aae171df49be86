#include "cmd/qarn-stage/stage_tables.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <numeric>
#include <optional>
#include <thread>
#include <utility>

#include "cmd/qarn-stage/read_beside.h"
#include "cmd/qarn-stage/restore_proof.h"
#include "internal/platform/format.h"

namespace qarnstage {
namespace {

using Clock = std::chrono::steady_clock;
using platform::Result;
using protocol::RowPage;
using protocol::TableManifest;

// The page source handed to the staging: counts the rows for the progress
// display, remembers where the staging is for the failure's place, and starts
// the restore proof's read, if given one, with the first page, so that it runs
// beside the staging (on a connection of its own: the source has two per job).
class WatchedPages {
 public:
  WatchedPages(sqlitesource::PageReader& reader, TableProgress& progress, RestoreProof* startBeside)
      : reader_(reader), progress_(progress), startBeside_(startBeside) {}

  Result<pgstore::TypedPage> operator()(const std::string& cursor) {
    auto page = reader_.FetchTyped(cursor);
    if (!page) return page;
    if (++lastPage_ == 0 && startBeside_ != nullptr) startBeside_->Start();
    firstRow_ = handedOut_;
    handedOut_ += static_cast<std::int64_t>(page->RowCount());
    progress_.RowsDone = firstRow_;
    if (page->NextCursor.empty()) progress_.ReadingBack = true;
    return page;
  }

  // The staging's StageOptions::Copying.
  void copying(std::size_t, std::int64_t firstRow) { copyingFirstRow_ = firstRow; }

  std::int64_t lastPage() const { return lastPage_; }
  // The rows before the page that `error` belongs to: the server's errors to
  // the page being copied, the others to the page fetched last.
  std::int64_t firstRowOf(const platform::Error& error) const {
    return error.sqlstate().empty() ? firstRow_ : copyingFirstRow_;
  }

 private:
  sqlitesource::PageReader& reader_;
  TableProgress& progress_;
  RestoreProof* startBeside_;
  std::int64_t lastPage_ = -1;
  std::int64_t firstRow_ = 0;
  std::int64_t copyingFirstRow_ = 0;
  std::int64_t handedOut_ = 0;
};

// The page at `index`, read again from the start of the table.
PageAt rereadPages(const StagingJob& job, const TableManifest& table) {
  return [&job, &table](std::int64_t index) -> Result<RowPage> {
    QARN_ASSIGN_OR_RETURN(auto reader, job.Source.Pages(platform::Context::Background(), table, job.PageRows, job.PageBytes));
    std::string cursor;
    for (std::int64_t i = 0;; ++i) {
      QARN_ASSIGN_OR_RETURN(RowPage page, reader->Fetch(cursor));
      if (i == index) return page;
      if (page.NextCursor.empty()) return platform::Fail("the page is gone");
      cursor = page.NextCursor;
    }
  };
}

void failWith(TableResult& result, Failure failure) {
  result.State = TableState::Failed;
  result.Failure = std::move(failure);
}

// The restore digest must equal the content digest, or be proven to differ
// only by PostgreSQL's forms of the values (restore_proof.h).
void proveRestore(const platform::Context& ctx, const StagingJob& job, RestoreProof& proof, TableResult& result) {
  const pgstore::StagedTable& staged = *result.Staged;
  auto proven = proof.Of(staged.RestoreContentSHA256, staged.Manifest.ContentSHA256);
  if (proven) {
    result.State = TableState::Verified;
    result.RestoreDifferences = std::move(*proven);
    return;
  }
  auto [cleanup, stop] = pgstore::CleanupContext();
  job.Store.DropStages(cleanup, std::span(&staged, 1), std::nullopt);
  result.Staged.reset();
  if (ctx.done()) {
    result.State = TableState::Cancelled;
  } else {
    failWith(result, std::move(proven.error()));
  }
}

TableResult stageOne(const platform::Context& ctx, const StagingJob& job, const TableToStage& toStage) {
  const TableManifest& table = toStage.Manifest;
  TableResult result{.Manifest = table};
  const auto started = Clock::now();
  auto progress = job.Display.Begin(table.Name, table.RowCount);
  if (auto tooWide = TooManyColumns(table)) {
    failWith(result, std::move(*tooWide));
  } else if (auto reader = job.Source.Pages(ctx, table, job.PageRows, job.PageBytes); !reader) {
    failWith(result, Failure{reader.error().message(), "", "", std::nullopt});
  } else {
    pgstore::StageOptions options = toStage.Options;
    // The content digest of a table whose catalog pass left it for later,
    // read beside the staging (Source::ContentDigest).
    std::optional<ReadBeside<std::string>> digest;
    if (table.ContentSHA256.empty()) {
      digest.emplace(ctx, [&job, &table](const platform::Context& readCtx) {
        return job.Source.ContentDigest(readCtx, table);
      });
      options.ContentDigest = [&digest] { return digest->Wait(); };
    }
    RestoreProof proof(ctx, job.Source, table, job.PageRows, toStage.Options, job.PageBytes);
    const bool beside = !toStage.Content || proof.WorthStarting(*toStage.Content);
    WatchedPages pages(**reader, *progress, beside ? &proof : nullptr);
    options.Copying = [&pages](std::size_t page, std::int64_t firstRow) { pages.copying(page, firstRow); };
    auto staged = job.Store.StageTable(ctx, job.Snapshot, table, pgstore::TypedPageSource(std::ref(pages)), options);
    if (staged) {
      result.Staged = std::move(*staged);
      result.Manifest = result.Staged->Manifest;
      proveRestore(ctx, job, proof, result);
    } else if (ctx.done()) {
      result.State = TableState::Cancelled;
    } else {
      if (auto known = digest ? digest->Known() : std::nullopt) result.Manifest.ContentSHA256 = *known;
      failWith(result,
               LocateFailure(staged.error(), table, pages.lastPage(), pages.firstRowOf(staged.error()),
                             rereadPages(job, table)));
    }
  }
  result.Seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::string line = DisplayName(table.Name) + ": ";
  if (result.State == TableState::Verified) {
    line += platform::Sprintf("verified, %d rows", {table.RowCount});
  } else if (result.State == TableState::Failed) {
    line += "FAILED: " + result.Failure->Text();
  } else {
    line += "cancelled";
  }
  job.Display.Finish(progress, line);
  return result;
}

// The size of every verified stage table, in one round trip for all; unknown
// when it cannot be had.
void measureStages(const platform::Context& ctx, pgstore::Store& store, std::vector<TableResult>& results) {
  std::vector<std::string> stages;
  for (const TableResult& result : results) {
    if (result.State == TableState::Verified) stages.push_back(result.Staged->Stage);
  }
  if (stages.empty()) return;
  auto sizes = store.StageSizes(ctx, stages);
  if (!sizes) return;
  for (TableResult& result : results) {
    if (result.State != TableState::Verified) continue;
    if (auto size = sizes->find(result.Staged->Stage); size != sizes->end()) result.Bytes = size->second;
  }
}

}  // namespace

std::vector<TableResult> StageTables(const platform::Context& ctx, const StagingJob& job,
                                     const std::vector<TableToStage>& tables) {
  std::vector<TableResult> results(tables.size());
  for (std::size_t i = 0; i < tables.size(); ++i) results[i].Manifest = tables[i].Manifest;
  // The largest tables first, so that the last one to finish is a small one.
  std::vector<std::size_t> order(tables.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return tables[a].Manifest.RowCount > tables[b].Manifest.RowCount; });
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next++; i < order.size() && !ctx.done() && job.BeforeTable(); i = next++) {
      results[order[i]] = stageOne(ctx, job, tables[order[i]]);
    }
  };
  {
    // Every worker is joined before `results` leaves the function.
    std::vector<std::jthread> workers;
    const int count = std::min<int>(job.Jobs, static_cast<int>(tables.size()));
    for (int w = 1; w < count; ++w) workers.emplace_back(work);
    work();
  }
  measureStages(ctx, job.Store, results);
  return results;
}

}  // namespace qarnstage
