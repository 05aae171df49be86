// The store's stage tables as the server holds them: listed by the pattern of
// their generated names, measured, and dropped with each outcome reported.
#include <algorithm>
#include <string>
#include <vector>

#include "internal/pgstore/names.h"
#include "internal/pgstore/page_workers.h"
#include "internal/pgstore/schema.h"
#include "internal/pgstore/store.h"

namespace pgstore {
namespace {

// The prefix narrows the scan on the server; controlledStageName decides.
constexpr const char* kStageCandidates =
    "SELECT c.relname::text FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
    "WHERE n.nspname = $1 AND c.relkind IN ('r', 'p') AND starts_with(c.relname::text, '_zem_backup_stage_') "
    "ORDER BY c.relname::text COLLATE \"C\"";

// Stage tables dropped by one statement: one round trip for many small tables,
// few enough that a group held up by another session costs little.
constexpr std::size_t kDropGroup = 32;

// "DROP TABLE IF EXISTS a, b, ... RESTRICT" of `stages` in the store's schema.
std::string dropStatement(const Store& store, std::span<const std::string> stages) {
  std::string sql = "DROP TABLE IF EXISTS ";
  for (std::size_t i = 0; i < stages.size(); ++i) sql += (i ? ", " : "") + store.q(stages[i]);
  return sql + " RESTRICT";
}

}  // namespace

platform::Result<std::vector<std::string>> Store::ListStages(const platform::Context& ctx) {
  QARN_ASSIGN_OR_RETURN(pgclient::Rows rows, pool->Query(ctx, kStageCandidates, {cfg.TargetSchema}));
  std::vector<std::string> stages;
  while (rows.Next()) {
    const auto* name = std::get_if<std::string>(&rows.Values().at(0));
    if (name != nullptr && re2::RE2::FullMatch(*name, controlledStageName())) stages.push_back(*name);
  }
  QARN_TRY(rows.Err());
  return stages;
}

platform::Result<std::map<std::string, std::int64_t>> Store::StageSizes(const platform::Context& ctx,
                                                                        std::span<const std::string> stages) {
  std::map<std::string, std::int64_t> sizes;
  if (stages.empty()) return sizes;
  std::string names;
  for (const std::string& stage : stages) names += (names.empty() ? "" : ", ") + quoteLiteral(stage);
  QARN_ASSIGN_OR_RETURN(pgclient::Rows rows,
                        pool->Query(ctx,
                                    "SELECT c.relname::text, pg_total_relation_size(c.oid) FROM pg_class c JOIN "
                                    "pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = $1 AND c.relname = "
                                    "ANY (ARRAY[" + names + "]::name[])",
                                    {cfg.TargetSchema}));
  while (rows.Next()) {
    const auto* name = std::get_if<std::string>(&rows.Values().at(0));
    const auto* size = std::get_if<std::int64_t>(&rows.Values().at(1));
    if (name != nullptr && size != nullptr) sizes[*name] = *size;
  }
  QARN_TRY(rows.Err());
  return sizes;
}

std::vector<StageDrop> Store::DropStageTables(const platform::Context& ctx, std::span<const std::string> stages,
                                              platform::Context::Clock::duration eachLimit) {
  std::vector<StageDrop> drops(stages.size());
  // Dropped at once on as many connections as the pool has besides the lock's:
  // a large table's drop takes its time on the server (10 ms for 250,000 rows).
  const auto lanes = static_cast<std::size_t>(std::max(1, cfg.TargetPGMaxConns - (lock && *lock ? 1 : 0)));
  const std::size_t size = std::clamp<std::size_t>((stages.size() + lanes - 1) / lanes, 1, kDropGroup);
  const std::size_t groups = (stages.size() + size - 1) / size;
  const auto dropGroup = [&](std::size_t first, std::size_t count) {
    const auto group = stages.subspan(first, count);
    if (count > 1) {
      auto [each, stop] = platform::WithTimeout(ctx, eachLimit);
      if (pool->Exec(each, dropStatement(*this, group))) {
        for (std::size_t i = 0; i < count; ++i) drops[first + i] = {group[i], std::nullopt};
        return;
      }
    }
    // The group's statement dropped none of them: each is dropped again on its own.
    for (std::size_t i = 0; i < count; ++i) {
      auto [each, stop] = platform::WithTimeout(ctx, eachLimit);
      auto dropped = pool->Exec(each, dropStatement(*this, group.subspan(i, 1)));
      drops[first + i] = {group[i], dropped ? std::nullopt : std::optional<platform::Error>(dropped.error())};
    }
  };
  PageWorkers atOnce(static_cast<int>(std::min(lanes, groups)));
  atOnce.Run(groups, [&](std::size_t g) { dropGroup(g * size, std::min(size, stages.size() - g * size)); });
  return drops;
}

}  // namespace pgstore
