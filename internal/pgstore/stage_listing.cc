// The store's stage tables as the server holds them: listed by the pattern of
// their generated names, measured, and dropped with each outcome reported.
#include <algorithm>
#include <string>
#include <vector>

#include "internal/pgstore/names.h"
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
  std::vector<StageDrop> drops;
  drops.reserve(stages.size());
  for (std::size_t at = 0; at < stages.size(); at += kDropGroup) {
    const auto group = stages.subspan(at, std::min(kDropGroup, stages.size() - at));
    if (group.size() > 1) {
      auto [each, stop] = platform::WithTimeout(ctx, eachLimit);
      if (pool->Exec(each, dropStatement(*this, group))) {
        for (const std::string& stage : group) drops.push_back({stage, std::nullopt});
        continue;
      }
    }
    // The group's statement dropped none of them: each is dropped again on its own.
    for (const std::string& stage : group) {
      auto [each, stop] = platform::WithTimeout(ctx, eachLimit);
      auto dropped = pool->Exec(each, dropStatement(*this, std::span(&stage, 1)));
      drops.push_back({stage, dropped ? std::nullopt : std::optional<platform::Error>(dropped.error())});
    }
  }
  return drops;
}

}  // namespace pgstore
