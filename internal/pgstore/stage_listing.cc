// The store's stage tables as the server holds them: listed by the pattern of
// their generated names, and dropped one by one with each outcome reported.
#include <string>
#include <vector>

#include "internal/pgstore/names.h"
#include "internal/pgstore/store.h"

namespace pgstore {
namespace {

// The prefix narrows the scan on the server; controlledStageName decides.
constexpr const char* kStageCandidates =
    "SELECT c.relname::text FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
    "WHERE n.nspname = $1 AND c.relkind IN ('r', 'p') AND starts_with(c.relname::text, '_zem_backup_stage_') "
    "ORDER BY c.relname::text COLLATE \"C\"";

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

std::vector<StageDrop> Store::DropStageTables(const platform::Context& ctx, std::span<const std::string> stages,
                                              platform::Context::Clock::duration eachLimit) {
  std::vector<StageDrop> drops;
  drops.reserve(stages.size());
  for (const std::string& stage : stages) {
    auto [each, stop] = platform::WithTimeout(ctx, eachLimit);
    auto dropped = pool->Exec(each, "DROP TABLE IF EXISTS " + q(stage) + " RESTRICT");
    drops.push_back({stage, dropped ? std::nullopt : std::optional<platform::Error>(dropped.error())});
  }
  return drops;
}

}  // namespace pgstore
