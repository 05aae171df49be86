/*
 * Small queries are run on the caller's connection and read to their last row, and the results are
 * returned as plain vectors, with a helper that widens integer values.
 */
#include "cmd/qarn-stage/server_rows.h"

#include "internal/pgclient/rows.h"

namespace qarnstage {

platform::Result<std::vector<pgclient::Value>> QueryRow(const platform::Context& ctx, pgclient::Connection& conn,
                                                        std::string_view sql) {
  QARN_ASSIGN_OR_RETURN(pgclient::Rows rows, conn.Query(ctx, sql));
  std::vector<pgclient::Value> first;
  bool seen = false;
  // Later rows are read and dropped rather than breaking out, so an error arriving after the first
  // row still reaches the check below.
  while (rows.Next()) {
    if (!seen) first = rows.Values();
    seen = true;
  }
  QARN_TRY(rows.Err());
  return first;
}

platform::Result<std::vector<std::vector<std::optional<std::string>>>> QueryTexts(const platform::Context& ctx,
                                                                                  pgclient::Connection& conn,
                                                                                  std::string_view sql) {
  QARN_ASSIGN_OR_RETURN(pgclient::Rows rows, conn.Query(ctx, sql));
  std::vector<std::vector<std::optional<std::string>>> out;
  while (rows.Next()) {
    std::vector<std::optional<std::string>> row;
    for (const pgclient::Value& value : rows.Values()) {
      if (const auto* text = std::get_if<std::string>(&value)) {
        row.emplace_back(*text);
      } else {
        // Any value not held as a string lands here, so an integer column looks like NULL; cast it
        // to text in the SQL.
        row.emplace_back(std::nullopt);
      }
    }
    out.push_back(std::move(row));
  }
  QARN_TRY(rows.Err());
  return out;
}

std::int64_t IntegerOf(const pgclient::Value& value, std::int64_t fallback) {
  // get_if matches only the exact type held, hence one test per width: a smallint 7 fails two
  // tests and returns 7 from the third, while the text "7" gives the fallback.
  if (const auto* v = std::get_if<std::int64_t>(&value)) return *v;
  if (const auto* v = std::get_if<std::int32_t>(&value)) return *v;
  if (const auto* v = std::get_if<std::int16_t>(&value)) return *v;
  return fallback;
}

}  // namespace qarnstage
