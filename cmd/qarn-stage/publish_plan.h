// What publishing makes of each table beyond its verified stage table, worked
// out from the SQLite schema before anything runs: the native type each
// column asks for, the identity column and where its sequence continues, the
// DEFAULT clauses, the foreign keys, the key directions of the indexes, and
// every property of the schema that is not carried, by name. Pure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cmd/qarn-stage/conversions.h"
#include "internal/platform/error.h"
#include "internal/sqlitesource/source.h"

namespace qarnstage {

// The choices of the command line that shape the plan.
struct PublishChoices {
  bool Exact = false;              // carriers only, no native type
  bool Jsonb = false;              // JSON columns become jsonb
  bool KeepSystemColumns = false;  // keep the snapshot id and source ordinal columns
  bool StrictKeys = false;         // a foreign key with violating rows refuses the publish
  std::vector<std::string> Types;  // "TABLE.COLUMN=PGTYPE"
};

// A DEFAULT clause of SQLite that is a constant.
struct ConstantDefault {
  enum class Kind { Literal, Null, CurrentTimestamp, CurrentDate, CurrentTime };
  std::string Column;
  Kind Which = Kind::Literal;
  std::string Text;  // the literal's value (a number's text, a string unescaped)
};

struct TablePlan {
  std::string Source;
  std::vector<ColumnTarget> Targets;  // in column order
  std::string IdentityColumn;         // the row id column; empty when none
  std::optional<std::int64_t> Sequence;
  std::vector<ConstantDefault> Defaults;
  std::vector<sqlitesource::ForeignKey> ForeignKeys;
  std::map<std::string, std::vector<bool>> DescendingKeys;  // index name -> per key
};

struct PublishPlan {
  std::vector<TablePlan> Tables;  // in the order of the details
  std::vector<sqlitesource::Omission> NotCarried;
  bool KeepSystemColumns = false;
  bool StrictKeys = false;
};

// The plan, or "--type %q: ..." for a request that names no column of the
// tables or no type name.
platform::Result<PublishPlan> PlanPublish(const std::vector<sqlitesource::TableDetails>& details,
                                          const std::vector<protocol::SchemaObject>& indexes,
                                          const PublishChoices& choices);

// Appends `more` to `list`, keeping the list in name order.
void AddOmissions(std::vector<sqlitesource::Omission>& list, const std::vector<sqlitesource::Omission>& more);

// The constant a DEFAULT expression of SQLite (as PRAGMA table_xinfo writes
// it) stands for; none for any other expression.
std::optional<ConstantDefault> ConstantOf(const std::string& column, const std::string& expression);

}  // namespace qarnstage
