/*
 * Decides column by column whether staged text-like carriers can become native types without loss,
 * and alters the table once at the end. For each target it reads the carrier type, picks a date or
 * time format from the first value if one is needed, builds the conversion SQL and counts the rows
 * that fail the round trip. Columns that pass add a clause to a shared ALTER string; those that do
 * not are reported with a reason or a first bad row. The proofs rely on savepoints, so the
 * connection must be inside a transaction.
 */
#include "cmd/qarn-stage/conversions.h"

#include <map>

#include "cmd/qarn-stage/server_rows.h"
#include "internal/pgstore/names.h"
#include "internal/pgstore/schema.h"
#include "internal/pgstore/staging.h"
#include "internal/platform/format.h"

namespace qarnstage {
namespace {

using platform::Result;

const std::string kOrdinal = pgstore::QuoteIdentifier(pgstore::kOrdinalColumn);

}  // namespace

// Positive attnum leaves out the system columns, and attisdropped leaves out dropped columns,
// which stay in pg_attribute under a placeholder name. `qualified` must already be quoted as an
// identifier, since the regclass cast parses it as one.
Result<std::map<std::string, std::string>> ColumnTypes(const platform::Context& ctx, pgclient::Connection& conn,
                                                    const std::string& qualified) {
  QARN_ASSIGN_OR_RETURN(auto rows, QueryTexts(ctx, conn,
                                              "SELECT attname::text, format_type(atttypid, atttypmod) FROM pg_attribute "
                                              "WHERE attrelid = " + pgstore::quoteLiteral(qualified) +
                                                  "::regclass AND attnum > 0 AND NOT attisdropped"));
  std::map<std::string, std::string> types;
  for (const auto& row : rows) types[row[0].value_or("")] = row[1].value_or("");
  return types;
}

namespace {

// The first staged value of a column that is not NULL, as text.
Result<std::optional<std::string>> firstValue(const platform::Context& ctx, pgclient::Connection& conn,
                                              const std::string& qualified, const std::string& column) {
  QARN_ASSIGN_OR_RETURN(auto rows, QueryTexts(ctx, conn,
                                              "SELECT " + column + "::text FROM " + qualified + " WHERE " + column +
                                                  " IS NOT NULL ORDER BY " + kOrdinal + " LIMIT 1"));
  // No row means that the table is empty or the column holds only NULL; the caller then goes on
  // without a format.
  if (rows.empty()) return std::optional<std::string>();
  return rows.front().front();
}

// Builds a condition that is true when a value is changed by the trip. If To were c::date, Back
// %x::text and Differs "%c IS DISTINCT FROM %b", the result would be "c IS DISTINCT FROM
// (c::date)::text". The way back goes in last, so its own text is not searched for %c.
std::string roundTrip(const ConversionSQL& sql, const std::string& column) {
  const std::string back = Substitute(sql.Back, "%x", "(" + sql.To + ")");
  return Substitute(Substitute(sql.Differs, "%c", column), "%b", back);
}

// The ordinal counts from 0, so -1 can stand for no mismatch.
struct Mismatches {
  std::int64_t Count = 0;
  std::int64_t FirstOrdinal = -1;
};

Result<Mismatches> countQuery(const platform::Context& ctx, pgclient::Connection& conn, const std::string& sql) {
  QARN_ASSIGN_OR_RETURN(auto row, QueryRow(ctx, conn, sql));
  if (row.size() != 2) return platform::Fail("conversion proof: no row");
  // min() over no rows is NULL, which is where the -1 comes from.
  return Mismatches{IntegerOf(row[0], 0), IntegerOf(row[1], -1)};
}

// A conversion that raises an error for some value makes the one query fail:
// the count is then taken value by value, each conversion caught on its own.
Result<Mismatches> countByValue(const platform::Context& ctx, pgclient::Connection& conn, const std::string& qualified,
                                const std::string& column, const std::string& carrier, const NativeTarget& target,
                                const std::optional<TimeFormat>& format) {
  // Built again with $1 in place of the column, because inside the function the value is its
  // parameter.
  const auto sql = ConversionFor(target, carrier, "$1", format);
  const std::string function = "pg_temp." + pgstore::QuoteIdentifier("_zem_backup_round_trips");
  // The EXCEPTION block gives each call a subtransaction of its own, so a value that raises an
  // error yields false and the scan goes on. That costs far more per row than the plain query,
  // hence its use only as a fallback. The pg_temp prefix is needed in the call too, since
  // PostgreSQL does not search that schema for unqualified function names. OR REPLACE lets the
  // next column with the same carrier type reuse the name.
  QARN_TRY(conn.Exec(ctx, "CREATE OR REPLACE FUNCTION " + function + "(" + carrier +
                              ") RETURNS boolean LANGUAGE plpgsql AS $zem$ BEGIN RETURN NOT (" +
                              roundTrip(*sql, "$1") + "); EXCEPTION WHEN others THEN RETURN false; END $zem$"));
  return countQuery(ctx, conn,
                    "SELECT count(*), min(" + kOrdinal + ") FROM " + qualified + " WHERE " + column +
                        " IS NOT NULL AND NOT " + function + "(" + column + ")");
}

Result<Mismatches> prove(const platform::Context& ctx, pgclient::Connection& conn, const std::string& qualified,
                         const std::string& column, const std::string& carrier, const NativeTarget& target,
                         const std::optional<TimeFormat>& format, const ConversionSQL& sql) {
  // An error inside a transaction makes PostgreSQL refuse every later command until a rollback.
  // Without this savepoint, one bad value would cost the whole publish transaction.
  QARN_TRY(conn.Exec(ctx, "SAVEPOINT _zem_backup_conversion"));
  auto counted = countQuery(ctx, conn,
                            "SELECT count(*), min(" + kOrdinal + ") FROM " + qualified + " WHERE " + column +
                                " IS NOT NULL AND (" + roundTrip(sql, column) + ")");
  if (!counted) {
    // Without an SQLSTATE the failure did not come from the server's handling of the query, so
    // counting by value would not help. The first error is the one returned, even when the
    // rollback fails as well.
    if (counted.error().sqlstate().empty() || !conn.Exec(ctx, "ROLLBACK TO SAVEPOINT _zem_backup_conversion"))
      return platform::Fail(counted.error());
    counted = countByValue(ctx, conn, qualified, column, carrier, target, format);
  }
  if (!counted) return counted;
  // Rolling back to a savepoint keeps it defined, so this release is valid on both paths, and the
  // name is free for the next column.
  QARN_TRY(conn.Exec(ctx, "RELEASE SAVEPOINT _zem_backup_conversion"));
  return counted;
}

// Proves one column; the ALTER clause when it converts.
Result<ConversionResult> proveColumn(const platform::Context& ctx, pgclient::Connection& conn,
                                     const std::string& qualified, const std::string& carrier,
                                     const ColumnTarget& target, std::string& alter) {
  ConversionResult result{.Column = target.Column, .Carrier = carrier, .Target = target.Target.Type};
  const std::string column = pgstore::QuoteIdentifier(target.Column);
  std::optional<TimeFormat> format;
  // Only these kinds depend on how the text is written. The first value settles the format for the
  // whole column, and later values written otherwise show up as mismatches in the proof.
  if (target.Target.Kind == NativeKind::Date || target.Target.Kind == NativeKind::Timestamp) {
    QARN_ASSIGN_OR_RETURN(const auto first, firstValue(ctx, conn, qualified, column));
    if (first) format = target.Target.Kind == NativeKind::Date ? DateFormatOf(*first) : TimestampFormatOf(*first);
    if (first && !format) {
      result.Reason = platform::Sprintf("its first value %q is in no date or time format it knows", {*first});
      return result;
    }
    if (format) result.Format = format->Pattern;
  }
  const auto sql = ConversionFor(target.Target, carrier, column, format);
  // Not an error: the column keeps its carrier and the reason goes into the report.
  if (!sql) {
    result.Reason = "its carrier " + carrier + " cannot become " + target.Target.Type;
    return result;
  }
  result.Target = sql->Target;
  QARN_ASSIGN_OR_RETURN(const Mismatches mismatches,
                        prove(ctx, conn, qualified, column, carrier, target.Target, format, *sql));
  result.Mismatches = mismatches.Count;
  if (mismatches.Count == 0) {
    result.Converted = true;
    // Clauses are joined by commas, as in ALTER COLUMN "a" TYPE date USING ..., ALTER COLUMN "b"
    // TYPE ....
    alter += (alter.empty() ? "" : ", ") + std::string("ALTER COLUMN ") + column + " TYPE " + sql->Target + " USING " +
             sql->To;
    return result;
  }
  // Turned into a row number that counts from 1: ordinal 0 is reported as row 1.
  result.FirstRow = mismatches.FirstOrdinal + 1;
  QARN_ASSIGN_OR_RETURN(auto first, QueryTexts(ctx, conn,
                                               "SELECT " + column + "::text FROM " + qualified + " WHERE " + kOrdinal +
                                                   " = " + std::to_string(mismatches.FirstOrdinal)));
  if (!first.empty()) result.FirstValue = first.front().front().value_or("");
  return result;
}

}  // namespace

Result<std::vector<ConversionResult>> ConvertColumns(const platform::Context& ctx, pgclient::Connection& conn,
                                                     const pgstore::Store& store, const std::string& table,
                                                     const std::vector<ColumnTarget>& targets) {
  std::vector<ConversionResult> results;
  if (targets.empty()) return results;
  const std::string qualified = store.q(table);
  QARN_ASSIGN_OR_RETURN(const auto types, ColumnTypes(ctx, conn, qualified));
  std::string alter;
  for (const ColumnTarget& target : targets) {
    const auto carrier = types.find(target.Column);
    // Unlike a failed proof, a missing column means that the targets do not fit the table, so it
    // ends the whole conversion.
    if (carrier == types.end()) return platform::Fail(platform::Errorf("no column %q to convert", {target.Column}));
    QARN_ASSIGN_OR_RETURN(auto result, proveColumn(ctx, conn, qualified, carrier->second, target, alter));
    results.push_back(std::move(result));
  }
  // Runs after the last proof, so that each one reads the carrier values as staged, and as a
  // single statement, so that PostgreSQL can rewrite the table once instead of once per column.
  if (!alter.empty()) QARN_TRY(conn.Exec(ctx, "ALTER TABLE " + qualified + " " + alter));
  return results;
}

}  // namespace qarnstage
