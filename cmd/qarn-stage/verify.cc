/*
 * Compares the tables of an SQLite file with their published copies and reports a verdict for
 * each. RunVerify loads the settings and hands over to Verifier, which opens both sides, looks up
 * each table's record and runs one TableComparison per recorded table. That comparison walks both
 * sides in step, so both must deliver their rows in the same order. Published values are brought
 * into SQLiteValue form before they are compared. A difference lets the run go on to the next
 * table, while an error ends it.
 */
#include "cmd/qarn-stage/verify.h"

#include <bit>
#include <cstdio>
#include <map>

#include "cmd/qarn-stage/configuration.h"
#include "cmd/qarn-stage/conversions.h"
#include "cmd/qarn-stage/exit_status.h"
#include "cmd/qarn-stage/native_types.h"
#include "cmd/qarn-stage/outcome.h"
#include "cmd/qarn-stage/provenance.h"
#include "internal/pgclient/rows.h"
#include "internal/pgstore/envelope.h"
#include "internal/pgstore/names.h"
#include "internal/platform/base64.h"
#include "internal/platform/format.h"
#include "internal/platform/numbers.h"
#include "internal/platform/text.h"
#include "internal/protocol/hash.h"
#include "internal/sqlitesource/source.h"

namespace qarnstage {
namespace {

using platform::Result;
using protocol::SQLiteValue;

// Goes to stderr, which keeps stdout to the verdict lines.
void complain(const std::string& message) { std::fprintf(stderr, "qarn-stage: %s\n", message.c_str()); }

// Reals become the hex of their 64 bits, so they are compared bit for bit: 0.0 and -0.0 differ. A
// float is widened to double first, which is exact. The final std::get throws if the value is of a
// kind not handled above.
SQLiteValue fromServer(const pgclient::Value& value) {
  if (std::holds_alternative<pgclient::Null>(value)) return {"null", ""};
  if (const auto* text = std::get_if<std::string>(&value)) return {"text", *text};
  if (const auto* bytes = std::get_if<pgclient::Bytes>(&value)) return {"blob", platform::EncodeBase64(bytes->data)};
  if (const auto* real = std::get_if<double>(&value)) return {"real", platform::FormatHex(std::bit_cast<std::uint64_t>(*real))};
  if (const auto* real = std::get_if<float>(&value)) {
    return {"real", platform::FormatHex(std::bit_cast<std::uint64_t>(static_cast<double>(*real)))};
  }
  if (const auto* n = std::get_if<std::int16_t>(&value)) return {"integer", std::to_string(*n)};
  if (const auto* n = std::get_if<std::int32_t>(&value)) return {"integer", std::to_string(*n)};
  return {"integer", std::to_string(std::get<std::int64_t>(value))};
}

// A published column as verify reads it back.
struct ReadColumn {
  std::string Select;  // the expression giving the staged carrier's value
  std::string Type;    // the type that expression has
};

// The SQLite value as the carrier gives it back: an integer in a double
// precision column comes back as the nearest real.
SQLiteValue asCarried(const SQLiteValue& value, const ReadColumn& column) {
  if (column.Type != "double precision" || value.Type != "integer") return value;
  auto integer = platform::ParseInt(value.Value);
  if (!integer) return value;
  return {"real", platform::FormatHex(std::bit_cast<std::uint64_t>(static_cast<double>(*integer)))};
}

// A text column that carries mixed kinds holds each value in the envelope.
std::optional<SQLiteValue> fromEnvelope(const SQLiteValue& value) {
  if (value.Type != "text" || !value.Value.starts_with(pgstore::kEnvelopePrefix)) return std::nullopt;
  auto decoded = pgstore::decodeEnvelopeJSON(std::string_view(value.Value).substr(pgstore::kEnvelopePrefix.size()));
  if (!decoded) return std::nullopt;
  return *decoded;
}

std::string shown(const SQLiteValue& value) {
  if (value.Type == "null") return "NULL";
  return value.Type + " " + platform::Quote(value.Value);
}

// Serves for one Compare call, because key_ and difference_ keep their contents afterwards. The
// constructor's arguments are held by reference and must outlive it.
class TableComparison {
 public:
  TableComparison(const platform::Context& ctx, pgstore::Store& store, sqlitesource::Source& source,
                  const protocol::TableManifest& table, const RecordedTable& record)
      : ctx_(ctx), store_(store), source_(source), table_(table), record_(record) {}

  // "equal ..." or "differs: ..."; an error when a side cannot be read.
  Result<std::pair<bool, std::string>> Compare() {
    QARN_ASSIGN_OR_RETURN(pgclient::PooledConn conn, store_.Pool().Acquire(ctx_));
    QARN_ASSIGN_OR_RETURN(const auto types, ColumnTypes(ctx_, *conn, store_.q(record_.Physical)));
    std::vector<ReadColumn> columns;
    for (const protocol::Column& column : table_.Columns) {
      const auto type = types.find(column.Name);
      if (type == types.end()) {
        return std::pair{false, platform::Sprintf("differs: column %q is not in the published table", {column.Name})};
      }
      columns.push_back(readColumn(column.Name, type->second));
    }
    // Without a primary key the rows are ordered by every column, so that both sides still have a
    // defined order to be paired in.
    key_ = table_.PrimaryKey;
    if (key_.empty()) {
      for (const protocol::Column& column : table_.Columns) key_.push_back(column.Name);
    }
    // Dates and times come back in the zone they were proven in.
    QARN_TRY(conn->Exec(ctx_, "SET TimeZone = 'UTC'"));
    QARN_ASSIGN_OR_RETURN(pgclient::Rows rows, conn->Query(ctx_, selectSQL(columns, types)));
    auto serverHash = protocol::NewTableHasher(table_.Name, table_.Columns);
    std::int64_t sqliteRows = 0, serverRows = 0;
    // Runs once per SQLite row and takes one published row for each. Once a difference is found,
    // the remaining SQLite rows are passed over without comparing. A row missing in the middle
    // shows up as a differing value: with ids 1, 2, 3 against 1, 3, the second pair compares 2
    // with 3.
    auto compared = source_.ReadOrdered(ctx_, table_, key_, [&](const protocol::Row& row) -> Result<void> {
      ++sqliteRows;
      if (!difference_.empty()) return {};
      // Next also stops on a failed read; the check of rows.Err() below comes before the
      // difference is returned, so such a failure ends as an error.
      if (!rows.Next()) {
        difference_ = place(row, sqliteRows) + ": not in the published table";
        return {};
      }
      ++serverRows;
      for (std::size_t i = 0; i < row.size(); ++i) {
        const SQLiteValue server = fromServer(rows.Values()[i]);
        const SQLiteValue local = asCarried(row[i], columns[i]);
        QARN_ASSIGN_OR_RETURN(const bool same, sameValue(local, server, columns[i]));
        // Values found the same are hashed in their SQLite form, so an envelope or a reformatted
        // jsonb document does not alter the digest. It is printed only when the tables are equal.
        QARN_TRY(protocol::HashSQLiteValue(serverHash, same ? local : server));
        if (!same && difference_.empty()) difference_ = describe(row, sqliteRows, i, local, server);
      }
      return {};
    });
    QARN_TRY(compared);
    while (difference_.empty() && rows.Next()) ++serverRows;
    QARN_TRY(rows.Err());
    if (!difference_.empty()) return std::pair{false, "differs: " + difference_};
    // Reached only when each SQLite row matched its published row, so unequal counts mean extra
    // published rows: 3 against 5 gives "3 rows in SQLite, 5 published".
    if (sqliteRows != serverRows) {
      return std::pair{false, platform::Sprintf("differs: %d rows in SQLite, %d published", {sqliteRows, serverRows})};
    }
    std::string text = platform::Sprintf("equal, %d rows, digest %s", {sqliteRows, protocol::SumHex(serverHash)});
    // The file's digest can differ from the recorded one although each value, as carried, compares
    // equal.
    if (record_.ContentSHA256 != table_.ContentSHA256) text += " (the file's table changed since its publish, its rows did not)";
    return std::pair{true, text};
  }

 private:
  // A converted column is read through the expression that turns it back into its carrier. A jsonb
  // target keeps the type jsonb, which makes sameValue let the server compare the documents. A
  // column without a recorded conversion is read as it is.
  ReadColumn readColumn(const std::string& name, const std::string& type) {
    const std::string quoted = pgstore::QuoteIdentifier(name);
    for (const ConversionResult& conversion : record_.Conversions) {
      if (conversion.Column == name) {
        return {BackSQL(conversion, quoted), conversion.Target == "jsonb" ? "jsonb" : conversion.Carrier};
      }
    }
    return {quoted, type};
  }

  // The order must match that of ReadOrdered, or equal tables would be paired wrongly. PostgreSQL
  // puts NULLs last by default and SQLite first, hence NULLS FIRST; COLLATE "C" sorts text by
  // bytes instead of by the database's locale.
  std::string selectSQL(const std::vector<ReadColumn>& columns, const std::map<std::string, std::string>& types) {
    std::string sql = "SELECT ";
    for (std::size_t i = 0; i < columns.size(); ++i) sql += (i ? ", " : "") + columns[i].Select;
    sql += " FROM " + store_.q(record_.Physical);
    for (std::size_t i = 0; i < key_.size(); ++i) {
      const auto type = types.find(key_[i]);
      const bool text = type != types.end() && type->second == "text";
      sql += (i ? ", " : " ORDER BY ") + pgstore::QuoteIdentifier(key_[i]) + (text ? " COLLATE \"C\"" : "") +
             " NULLS FIRST";
    }
    return sql;
  }

  // Equal values; an envelope holding the SQLite value; a jsonb document the
  // server finds the same as the SQLite text.
  Result<bool> sameValue(const SQLiteValue& local, const SQLiteValue& server, const ReadColumn& column) {
    if (local == server) return true;
    if (column.Type == "text") {
      const auto enveloped = fromEnvelope(server);
      return enveloped && *enveloped == local;
    }
    if (column.Type != "jsonb" || local.Type != "text" || server.Type != "text") return false;
    // Compare is still reading rows on its own connection, so this query needs another. As jsonb,
    // {"a":1,"b":2} equals {"b":2, "a":1}. A failed query counts as not the same, while failing to
    // get a connection is an error.
    QARN_ASSIGN_OR_RETURN(pgclient::PooledConn conn, store_.Pool().Acquire(ctx_));
    auto same = conn->QueryInt64(ctx_, "SELECT ($1::jsonb = $2::jsonb)::int", {local.Value, server.Value});
    return same && *same == 1;
  }

  std::string describe(const protocol::Row& row, std::int64_t position, std::size_t column, const SQLiteValue& local,
                       const SQLiteValue& server) {
    return platform::Sprintf("%s, column %q: SQLite %s, published %s",
                             {place(row, position), table_.Columns[column].Name, shown(local), shown(server)});
  }

  // A row by its position in key order and its key values.
  std::string place(const protocol::Row& row, std::int64_t position) const {
    std::string key;
    for (const std::string& name : table_.PrimaryKey) {
      for (std::size_t i = 0; i < table_.Columns.size(); ++i) {
        if (table_.Columns[i].Name == name) key += (key.empty() ? "" : ", ") + name + "=" + row[i].Value;
      }
    }
    return key.empty() ? platform::Sprintf("row %d in column order", {position})
                       : platform::Sprintf("row %d (%s)", {position, key});
  }

  const platform::Context& ctx_;
  pgstore::Store& store_;
  sqlitesource::Source& source_;
  const protocol::TableManifest& table_;
  const RecordedTable& record_;
  std::vector<std::string> key_;
  // The first difference found; empty means none so far, and it decides whether Compare goes on
  // comparing.
  std::string difference_;
};

class Verifier {
 public:
  Verifier(const Options& options, const Settings& settings, const SignalCanceller& signals)
      : options_(options), settings_(settings), signals_(signals) {}

  // Each step needs the one before it, and its failure picks the exit status. A table that differs
  // or has no record sets the status but the loop continues; a comparison that cannot be completed
  // stops the run.
  int run() {
    const platform::Context& ctx = signals_.context();
    auto source = sqlitesource::Source::Open(options_.Database);
    if (!source) return stop(kExitUsage, source.error().message());
    auto store = pgstore::Open(ctx, settings_.Config);
    if (!store) return stop(kExitUsage, "target database: " + store.error().message());
    if (auto ready = (*store)->Preflight(ctx); !ready) return stop(kExitTarget, "target: " + ready.error().message());
    auto catalog = (*source)->ReadCatalog(ctx, options_.Tables);
    if (!catalog) return stop(kExitUsage, catalog.error().message());
    const std::string& schema = settings_.Config.TargetSchema;
    auto conn = (*store)->Pool().Acquire(ctx);
    if (!conn) return stop(kExitTarget, "target: " + conn.error().message());
    auto missing = BookkeepingMissing(ctx, **conn, schema);
    if (!missing) return stop(kExitTarget, "target: " + missing.error().message());
    if (!missing->empty()) return stop(kExitTableFailed, "nothing to compare: " + *missing);
    int status = kExitVerified;
    for (const protocol::TableManifest& table : catalog->Tables) {
      auto record = ReadRecord(ctx, **conn, **store, table.Name);
      if (!record) return stop(kExitTarget, "target: " + record.error().message());
      std::pair<bool, std::string> verdict{false, "not published: no record in " + schema + "." + kSyncStateTable};
      if (*record) {
        auto compared = TableComparison(ctx, **store, **source, table, **record).Compare();
        if (!compared) return stop(kExitTableFailed, "table " + DisplayName(table.Name) + ": " + compared.error().message());
        verdict = *compared;
      }
      std::printf("%s: %s\n", DisplayName(table.Name).c_str(), verdict.second.c_str());
      if (!verdict.first) status = kExitTableFailed;
    }
    std::fflush(stdout);
    return status;
  }

 private:
  // A signal cancels the context, and the call it interrupts then fails. The signal therefore
  // takes precedence: its exit status is returned and the message is not printed.
  int stop(int status, const std::string& message) {
    if (signals_.signal() != 0) return ExitForSignal(signals_.signal());
    complain(message);
    return status;
  }

  const Options& options_;
  const Settings& settings_;
  const SignalCanceller& signals_;
};

}  // namespace

// The settings stay in this scope because Verifier keeps only a reference to them.
int RunVerify(const Options& options, const SignalCanceller& signals) {
  auto settings = LoadSettings(options, signals.context());
  if (!settings) {
    complain("configuration: " + settings.error().message());
    return kExitUsage;
  }
  return Verifier(options, *settings, signals).run();
}

}  // namespace qarnstage
