// Helpers of the staging tests: source tables and their pages with correct
// digests, a page source that records what it was asked for, and views of the
// catalog of the run's own database and of a DDL log that event triggers keep
// there while a test runs.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/pgstore/names.h"
#include "internal/pgstore/staging.h"
#include "internal/pgstore/store.h"
#include "internal/platform/random.h"
#include "internal/protocol/hash.h"
#include "internal/protocol/protocol.h"
#include "tests/integration/pg_support.h"
#include "tests/support/typed_pages.h"

namespace stagetest {

using namespace std::chrono_literals;
using protocol::Column;
using protocol::Row;
using protocol::RowPage;
using protocol::SQLiteValue;
using protocol::TableManifest;

inline constexpr const char* kSnapshot = "0e6f2b9c-1d2a-4c3b-9e8f-a1b2c3d4e5f6";
inline constexpr const char* kSchema = "qarn_backup";

inline platform::Context bg() { return platform::Context::Background(); }

inline SQLiteValue Null() { return {"null", ""}; }
inline SQLiteValue Int(std::string text) { return {"integer", std::move(text)}; }
inline SQLiteValue Real(std::string bits) { return {"real", std::move(bits)}; }
inline SQLiteValue Text(std::string text) { return {"text", std::move(text)}; }
inline SQLiteValue Blob(std::string base64) { return {"blob", std::move(base64)}; }

inline Column Col(std::int64_t cid, std::string name, std::string declared, bool notNull = false) {
  Column column;
  column.CID = cid;
  column.Name = std::move(name);
  column.DeclaredType = std::move(declared);
  column.NotNull = notNull;
  return column;
}

inline std::vector<std::string> Names(const std::vector<Column>& columns) {
  std::vector<std::string> names;
  for (const Column& column : columns) names.push_back(column.Name);
  return names;
}

// The table digest of `rows`, as the upstream system computes ContentSHA256.
inline std::string TableDigest(const std::string& table, const std::vector<Column>& columns,
                               const std::vector<Row>& rows) {
  protocol::Hasher hasher = protocol::NewTableHasher(table, columns);
  for (const Row& row : rows) {
    for (const SQLiteValue& value : row) EXPECT_TRUE(protocol::HashSQLiteValue(hasher, value).has_value());
  }
  return protocol::SumHex(hasher);
}

// A page with its correct digest (empty when the digest cannot be computed).
inline RowPage Page(std::string table, std::vector<std::string> columns, std::vector<Row> rows,
                    std::string next = "") {
  RowPage page{std::move(table), std::move(columns), std::move(rows), std::move(next), ""};
  page.PageSHA256 = protocol::HashPage(page).value_or("");
  return page;
}

// A table manifest whose RowCount and ContentSHA256 describe `rows`.
inline TableManifest Manifest(std::string name, std::vector<Column> columns, const std::vector<Row>& rows,
                              std::vector<std::string> primaryKey = {}) {
  TableManifest manifest;
  manifest.Name = std::move(name);
  manifest.ObjectType = "table";
  manifest.TableName = manifest.Name;
  manifest.Columns = std::move(columns);
  manifest.PrimaryKey = std::move(primaryKey);
  manifest.RowCount = static_cast<std::int64_t>(rows.size());
  manifest.ContentSHA256 = TableDigest(manifest.Name, manifest.Columns, rows);
  return manifest;
}

// `rows` cut into pages of the given sizes, linked by the cursors "p1", "p2", ...
inline std::vector<RowPage> Pages(const TableManifest& manifest, const std::vector<Row>& rows,
                                  const std::vector<std::size_t>& sizes) {
  std::vector<RowPage> pages;
  std::size_t next = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::vector<Row> part(rows.begin() + static_cast<std::ptrdiff_t>(next),
                          rows.begin() + static_cast<std::ptrdiff_t>(next + sizes[i]));
    next += sizes[i];
    const std::string cursor = i + 1 < sizes.size() ? "p" + std::to_string(i + 1) : "";
    pages.push_back(Page(manifest.Name, Names(manifest.Columns), std::move(part), cursor));
  }
  EXPECT_EQ(next, rows.size());
  return pages;
}

// Serves `pages` one per call, in order, whatever the cursor, and records the
// cursors it is asked for. `before(call)` runs before page `call` (from 0) is
// handed out. Past the last page it fails with "no more pages".
class Feed {
 public:
  explicit Feed(std::vector<RowPage> pages) : pages_(std::move(pages)) {}
  std::function<void(std::size_t call)> before;

  pgstore::PageSource Source() {
    return [this](const std::string& cursor) -> platform::Result<RowPage> {
      const std::size_t call = cursors_.size();
      cursors_.push_back(cursor);
      if (before) before(call);
      if (call >= pages_.size()) return platform::Fail("no more pages");
      return pages_[call];
    };
  }
  // The same pages typed (testsupport::Typed); nothing when a page has a value that no
  // typed value has.
  std::optional<pgstore::TypedPageSource> TypedSource() {
    std::vector<pgstore::TypedPage> typed;
    for (const RowPage& page : pages_) {
      auto one = testsupport::Typed(page);
      if (!one) return std::nullopt;
      typed.push_back(std::move(*one));
    }
    return [this, typed = std::move(typed)](const std::string& cursor) -> platform::Result<pgstore::TypedPage> {
      const std::size_t call = cursors_.size();
      cursors_.push_back(cursor);
      if (before) before(call);
      if (call >= typed.size()) return platform::Fail("no more pages");
      return typed[call];
    };
  }
  const std::vector<std::string>& cursors() const { return cursors_; }

 private:
  std::vector<RowPage> pages_;
  std::vector<std::string> cursors_;
};

// The first column of every row of a query, as text ("NULL" for SQL NULL).
inline std::vector<std::string> Texts(const std::string& sql) {
  std::vector<std::string> out;
  auto rows = pgtest::Observer().Query(bg(), sql);
  EXPECT_TRUE(rows.has_value()) << pgtest::ErrorOf(rows) << " in " << sql;
  if (!rows) return out;
  while (rows->Next()) {
    const pgclient::Value& value = rows->Values().at(0);
    if (const auto* text = std::get_if<std::string>(&value)) {
      out.push_back(*text);
    } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
      out.push_back(std::to_string(*number));
    } else {
      out.push_back("NULL");
    }
  }
  EXPECT_TRUE(rows->Err().has_value()) << pgtest::ErrorOf(rows->Err()) << " in " << sql;
  return out;
}

inline std::string OneText(const std::string& sql) {
  const std::vector<std::string> texts = Texts(sql);
  EXPECT_EQ(texts.size(), 1u) << sql;
  return texts.empty() ? "" : texts.front();
}

inline void Sql(const std::string& sql) {
  auto done = pgtest::Observer().Exec(bg(), sql);
  EXPECT_TRUE(done.has_value()) << pgtest::ErrorOf(done) << " in " << sql;
}

inline std::string Qualified(const std::string& stage) { return pgstore::QuoteQualified(kSchema, stage); }

// The tables in the target schema whose names begin with `prefix`, from pg_class.
inline std::vector<std::string> TablesWithPrefix(const std::string& prefix) {
  return Texts(
      "SELECT c.relname::text FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
      "WHERE n.nspname = 'qarn_backup' AND c.relkind = 'r' AND starts_with(c.relname::text, '" +
      prefix + "') ORDER BY 1");
}
inline std::vector<std::string> StageTables() { return TablesWithPrefix("_zem_backup_stage_table_"); }

inline bool TableExists(const std::string& stage) {
  return pgtest::Count("SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                       "WHERE n.nspname = 'qarn_backup' AND c.relname = $1",
                       {stage}) == 1;
}

// The one stage table that exists now (a staging in progress).
inline std::string CurrentStage() {
  const std::vector<std::string> stages = StageTables();
  EXPECT_EQ(stages.size(), 1u);
  return stages.empty() ? "" : stages.front();
}

// `sql` with every "{own}" replaced by RunPrefix(): the names of the tests'
// own objects in the public schema and of their event triggers.
inline std::string OwnSql(std::string sql) {
  const std::string mark = "{own}";
  for (std::size_t at = sql.find(mark); at != std::string::npos; at = sql.find(mark, at)) {
    sql.replace(at, mark.size(), pgtest::RunPrefix());
  }
  return sql;
}

// What the event triggers saw: tables created and dropped (qualified names),
// and every DROP TABLE statement that reached execution (whether or not it
// found a table).
struct DdlLog {
  std::vector<std::string> created;
  std::vector<std::string> dropped;
  std::int64_t dropStatements = 0;
};

inline DdlLog ReadDdlLog() {
  DdlLog log;
  log.created = Texts(OwnSql("SELECT identity FROM public.{own}ddl_log WHERE event = 'created' ORDER BY id"));
  log.dropped = Texts(OwnSql("SELECT identity FROM public.{own}ddl_log WHERE event = 'dropped' ORDER BY id"));
  log.dropStatements = pgtest::Count(OwnSql("SELECT count(*) FROM public.{own}ddl_log WHERE event = 'drop statement'"));
  return log;
}

inline void ClearDdlLog() { Sql(OwnSql("TRUNCATE public.{own}ddl_log, public.{own}copies")); }

// The event triggers behind ReadDdlLog, and the statement-level COPY tap.
inline void InstallDdlLog() {
  Sql(OwnSql(R"sql(
DROP EVENT TRIGGER IF EXISTS {own}ddl_start;
DROP EVENT TRIGGER IF EXISTS {own}ddl_end;
DROP EVENT TRIGGER IF EXISTS {own}ddl_drop;
DROP TABLE IF EXISTS public.{own}ddl_log, public.{own}copies;
CREATE TABLE public.{own}ddl_log (id bigserial, event text, identity text);
CREATE TABLE public.{own}copies (id bigserial, rows bigint, first_ordinal bigint, last_ordinal bigint);
CREATE OR REPLACE FUNCTION public.{own}ddl_logger() RETURNS event_trigger LANGUAGE plpgsql AS $$
DECLARE r record;
BEGIN
  IF tg_event = 'ddl_command_start' THEN
    INSERT INTO public.{own}ddl_log (event) VALUES ('drop statement');
  ELSIF tg_event = 'ddl_command_end' THEN
    FOR r IN SELECT * FROM pg_event_trigger_ddl_commands() WHERE object_type = 'table' LOOP
      INSERT INTO public.{own}ddl_log (event, identity) VALUES ('created', r.object_identity);
    END LOOP;
  ELSE
    FOR r IN SELECT * FROM pg_event_trigger_dropped_objects() WHERE object_type = 'table' LOOP
      INSERT INTO public.{own}ddl_log (event, identity) VALUES ('dropped', r.object_identity);
    END LOOP;
  END IF;
END $$;
CREATE OR REPLACE FUNCTION public.{own}copy_tap() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO public.{own}copies (rows, first_ordinal, last_ordinal)
    SELECT count(*), min(_zem_backup_source_ordinal), max(_zem_backup_source_ordinal) FROM copied;
  RETURN NULL;
END $$;
CREATE OR REPLACE FUNCTION public.{own}skip_row() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN RETURN NULL; END $$;
CREATE EVENT TRIGGER {own}ddl_start ON ddl_command_start WHEN TAG IN ('DROP TABLE')
  EXECUTE FUNCTION public.{own}ddl_logger();
CREATE EVENT TRIGGER {own}ddl_end ON ddl_command_end WHEN TAG IN ('CREATE TABLE')
  EXECUTE FUNCTION public.{own}ddl_logger();
CREATE EVENT TRIGGER {own}ddl_drop ON sql_drop WHEN TAG IN ('DROP TABLE')
  EXECUTE FUNCTION public.{own}ddl_logger();
TRUNCATE public.{own}ddl_log;
)sql"));
}

inline void RemoveDdlLog() {
  Sql(OwnSql("DROP EVENT TRIGGER IF EXISTS {own}ddl_start; DROP EVENT TRIGGER IF EXISTS {own}ddl_end; "
             "DROP EVENT TRIGGER IF EXISTS {own}ddl_drop; DROP TABLE IF EXISTS public.{own}ddl_log, "
             "public.{own}copies; DROP FUNCTION IF EXISTS public.{own}ddl_logger(), public.{own}copy_tap(), "
             "public.{own}skip_row()"));
}

// Records every COPY into the stage table: its row count and ordinal range.
inline void TapCopies(const std::string& stage) {
  Sql(OwnSql("CREATE TRIGGER staging_copy_tap AFTER INSERT ON " + Qualified(stage) +
             " REFERENCING NEW TABLE AS copied FOR EACH STATEMENT EXECUTE FUNCTION public.{own}copy_tap()"));
}

// Makes the server skip every row inserted into the stage table.
inline void SkipRows(const std::string& stage) {
  Sql(OwnSql("CREATE TRIGGER skip BEFORE INSERT ON " + Qualified(stage) +
             " FOR EACH ROW EXECUTE FUNCTION public.{own}skip_row()"));
}

// "rows:first-last" for each COPY the tap saw, in order.
inline std::vector<std::string> Copies() {
  return Texts(OwnSql("SELECT rows || ':' || coalesce(first_ordinal::text, '') || '-' || "
                      "coalesce(last_ordinal::text, '') FROM public.{own}copies ORDER BY id"));
}

inline config::Config StoreConfig(std::string schema = kSchema, int maxConns = 2) {
  config::Config cfg;
  cfg.TargetDatabaseDSN = pgtest::Dsn();
  cfg.TargetSchema = std::move(schema);
  cfg.TargetPGMaxConns = maxConns;
  cfg.TargetPGMinConns = 0;
  cfg.TargetPGConnectTimeout = 5s;
  return cfg;
}

inline std::unique_ptr<pgstore::Store> OpenStore(config::Config cfg = StoreConfig()) {
  auto store = pgstore::Open(bg(), std::move(cfg));
  EXPECT_TRUE(store.has_value()) << pgtest::ErrorOf(store);
  return store ? std::move(*store) : nullptr;
}

// A fixed secure random source while it lives: every suffix is 00112233aabbccdd.
class FixedSuffix {
 public:
  static constexpr const char* kSuffix = "00112233aabbccdd";
  FixedSuffix() : previous_(platform::SetRandomSourceForTesting(&fill)) {}
  ~FixedSuffix() { platform::SetRandomSourceForTesting(previous_); }
  FixedSuffix(const FixedSuffix&) = delete;
  FixedSuffix& operator=(const FixedSuffix&) = delete;

 private:
  static platform::Result<void> fill(std::span<std::uint8_t> out) {
    static constexpr std::uint8_t kBytes[] = {0x00, 0x11, 0x22, 0x33, 0xaa, 0xbb, 0xcc, 0xdd};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = kBytes[i % sizeof kBytes];
    return {};
  }
  platform::RandomSource previous_;
};

// Every staging test: a store of two connections on the test server, the DDL
// log, and the promise that no stage table outlives the test.
class StagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QARN_REQUIRE_PG();
    ASSERT_THAT(TablesWithPrefix("_zem_backup_stage_"), ::testing::IsEmpty());
    InstallDdlLog();
    store = OpenStore();
    ASSERT_TRUE(store);
  }

  void TearDown() override {
    if (pgtest::Dsn().empty()) return;
    if (store) store->Close();
    const std::vector<std::string> left = TablesWithPrefix("_zem_backup_stage_");
    EXPECT_THAT(left, ::testing::IsEmpty()) << "stage tables left behind";
    for (const std::string& stage : left) Sql("DROP TABLE " + Qualified(stage) + " CASCADE");
    RemoveDdlLog();
  }

  // Stages and checks success; the result (empty on failure).
  pgstore::StagedTable stageOk(const TableManifest& manifest, Feed& feed, std::string_view snapshot = kSnapshot) {
    auto staged = store->StageTable(bg(), snapshot, manifest, feed.Source());
    EXPECT_TRUE(staged.has_value()) << pgtest::ErrorOf(staged);
    return staged.value_or(pgstore::StagedTable{});
  }

  // The same from the feed's pages typed, which must all have a typed form.
  pgstore::StagedTable stageTypedOk(const TableManifest& manifest, Feed& feed, std::string_view snapshot = kSnapshot) {
    auto source = feed.TypedSource();
    EXPECT_TRUE(source.has_value()) << "a value without a typed form";
    if (!source) return {};
    auto staged = store->StageTable(bg(), snapshot, manifest, *source);
    EXPECT_TRUE(staged.has_value()) << pgtest::ErrorOf(staged);
    return staged.value_or(pgstore::StagedTable{});
  }

  void drop(const pgstore::StagedTable& staged) {
    store->DropStages(bg(), std::span<const pgstore::StagedTable>(&staged, 1), std::nullopt);
  }

  std::unique_ptr<pgstore::Store> store;
};

}  // namespace stagetest
