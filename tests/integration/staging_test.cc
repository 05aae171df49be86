// Successful stagings against a real server: the stage table's layout, the
// rows and ordinals copied page by page, the restore digest, excluded tables,
// DropStages, and concurrent stagings on one store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/pgstore/names.h"
#include "tests/integration/staging_support.h"

namespace stagetest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using pgstore::StagedTable;

// The stage table's columns as "name type nullable", in table order.
std::string columnsOf(const std::string& stage) {
  // The stage name goes into the SQL literal unescaped, so pass the bare name, without schema or
  // quotes. The service's own two columns appear in the result like the others.
  return OneText(
      "SELECT string_agg(column_name || ' ' || data_type || ' ' || is_nullable, ', ' ORDER BY ordinal_position) "
      "FROM information_schema.columns WHERE table_schema = 'qarn_backup' AND table_name = '" +
      stage + "'");
}

// The primary key's columns in key order, "" without a key.
std::string primaryKeyOf(const std::string& stage) {
  // conkey holds column numbers in key order, and WITH ORDINALITY numbers that array, so sorting
  // by k.n gives key order rather than table order. For a table laid out as (we"ird, with space,
  // Mixed) with the key (with space, we"ird), conkey is {2,1} and the result is "with
  // space,we"ird". Without a key string_agg yields null, which coalesce turns into "".
  return OneText(
      "SELECT coalesce(string_agg(a.attname::text, ',' ORDER BY k.n), '') FROM pg_constraint c "
      "CROSS JOIN unnest(c.conkey) WITH ORDINALITY AS k(attnum, n) "
      "JOIN pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = k.attnum "
      "WHERE c.contype = 'p' AND c.conrelid = '" + Qualified(stage) + "'::regclass");
}

// Runs a count query about one stage table.
std::int64_t countOf(const std::string& sql, const std::string& stage) {
  // The query must contain %REL%: without it find returns npos and replace throws. Only the first
  // occurrence is replaced, by the quoted, schema-qualified name cast to regclass, which
  // PostgreSQL resolves to the table's oid and rejects if the table does not exist.
  std::string text = sql;
  text.replace(text.find("%REL%"), 5, "'" + Qualified(stage) + "'::regclass");
  return pgtest::Count(text);
}

// Follows one staging from end to end: five rows arrive in pages of 3, 0 and 2, and the name,
// layout, cursors, copies, stored rows and logged DDL are each compared with values worked out by
// hand. The second row has a null note and the third an empty one, so that the two cannot be
// confused on the way.
TEST_F(StagingTest, WorkedExample) {
  FixedSuffix fixed;
  const std::vector<Column> columns = {Col(0, "id", "INTEGER", true), Col(1, "note", "TEXT")};
  const std::vector<Row> rows = {{Int("10"), Text("a")}, {Int("20"), Null()}, {Int("30"), Text("")},
                                 {Int("40"), Text("d")}, {Int("50"), Text("e")}};
  const TableManifest manifest = Manifest("t", columns, rows, {"id"});
  Feed feed(Pages(manifest, rows, {3, 0, 2}));
  // The tap needs an existing stage table and must be in place before the first COPY. The first
  // page request is the moment that meets both: the table has been created and no row has been
  // sent.
  feed.before = [](std::size_t call) {
    if (call == 0) TapCopies(CurrentStage());
  };
  // The clock is read on both sides of the staging because the stage name carries the time of its
  // creation. Both bounds are cut to whole seconds below, as the name's time is, so a staging
  // within a single second still passes.
  const auto from = std::chrono::system_clock::now();
  const StagedTable staged = stageOk(manifest, feed);
  const auto to = std::chrono::system_clock::now();

  EXPECT_THAT(staged.Stage, MatchesRegex("_zem_backup_stage_table_[0-9]{10}_00112233aabbccdd"));
  // The prefix "_zem_backup_stage_table_" is 24 characters long, so the ten characters from index
  // 24 are the Unix time in seconds. A change of prefix must change this offset too.
  const auto seconds = std::stoll(staged.Stage.substr(24, 10));
  EXPECT_GE(seconds, std::chrono::duration_cast<std::chrono::seconds>(from.time_since_epoch()).count());
  EXPECT_LE(seconds, std::chrono::duration_cast<std::chrono::seconds>(to.time_since_epoch()).count());
  EXPECT_EQ(staged.Source, "t");
  EXPECT_EQ(staged.Physical, "t");
  EXPECT_EQ(staged.Manifest, manifest);
  // The digest taken from the stored rows equals the manifest's because integers and text come
  // back from PostgreSQL exactly as they were sent.
  EXPECT_EQ(staged.RestoreContentSHA256, manifest.ContentSHA256);
  EXPECT_THAT(staged.RestoreContentSHA256, MatchesRegex("[0-9a-f]{64}"));

  // Both types are mapped (INTEGER to bigint, TEXT to text) and the service's columns follow the
  // table's own. Only id was declared not null, hence NO for it and YES for note.
  EXPECT_EQ(columnsOf(staged.Stage),
            "id bigint NO, note text YES, _zem_backup_snapshot_id uuid NO, _zem_backup_source_ordinal bigint NO");
  EXPECT_EQ(primaryKeyOf(staged.Stage), "id");
  // The first request carries the empty cursor and each later one the cursor named by the page
  // before. The empty second page still leads on to "p2"; only a page that names no further cursor
  // ends the loop.
  EXPECT_THAT(feed.cursors(), ElementsAre("", "p1", "p2"));
  // One COPY per non-empty page.
  EXPECT_THAT(Copies(), ElementsAre("3:0-2", "2:3-4"));
  // Ordinals run on across pages: the first page takes 0 to 2, the empty page uses none, and the
  // last continues with 3 and 4. Row 2 shows two spaces before the snapshot because its note is
  // the empty string, while the null in row 1 is spelled out by coalesce.
  EXPECT_THAT(Texts("SELECT _zem_backup_source_ordinal || ' ' || id || ' ' || coalesce(note, 'NULL') || ' ' || "
                    "_zem_backup_snapshot_id FROM " + Qualified(staged.Stage) + " ORDER BY _zem_backup_source_ordinal"),
              ElementsAre(std::string("0 10 a ") + kSnapshot, std::string("1 20 NULL ") + kSnapshot,
                          std::string("2 30  ") + kSnapshot, std::string("3 40 d ") + kSnapshot,
                          std::string("4 50 e ") + kSnapshot));
  // Staging creates exactly one table and drops none. The source's own name "t" is reported in the
  // result, but no table of that name appears.
  EXPECT_THAT(ReadDdlLog().created, ElementsAre("qarn_backup." + staged.Stage));
  EXPECT_EQ(ReadDdlLog().dropStatements, 0);
  EXPECT_FALSE(TableExists("t"));

  drop(staged);
  EXPECT_FALSE(TableExists(staged.Stage));
  EXPECT_THAT(ReadDdlLog().dropped, ElementsAre("qarn_backup." + staged.Stage));
  EXPECT_EQ(ReadDdlLog().dropStatements, 1);
}

// Checks the stage table's columns, key and lack of other objects for three table shapes, each
// staged with a single row and dropped again before the next.
TEST_F(StagingTest, StageTableLayout) {
  struct Case {
    const char* name;
    std::string table;
    // The first argument of Col is the column's own position, which the second case deliberately
    // sets out of step with its place in this list: 2, 0, 1. The stage table follows the list, not
    // those positions.
    std::vector<Column> columns;
    // In key order, which may differ from the order of the columns.
    std::vector<std::string> primaryKey;
    Row row;
    const char* wantColumns;
    const char* wantKey;
  };
  // JSON becomes jsonb only for api_clients_scopes here, while the JSON column j in the same table
  // stays text. A column with an empty type and a DATETIME also become text, and BOOLEAN becomes
  // smallint. Nullability follows the column's flag alone.
  const Case cases[] = {
      {"one of each mapped type, no key",
       "sys_auth_api_clients",
       {Col(0, "flag", "BOOLEAN"), Col(1, "r", "REAL", true), Col(2, "x", "BLOB"), Col(3, "api_clients_scopes", "JSON"),
        Col(4, "j", "JSON"), Col(5, "n", "NUMERIC"), Col(6, "d", ""), Col(7, "at", "DATETIME"), Col(8, "i", "INT")},
       {},
       {Int("1"), Real("3ff8000000000000"), Blob("AAH/"), Text("[1]"), Text("[2]"), Int("7"), Text("d"),
        Text("2024-01-01"), Int("-1")},
       "flag smallint YES, r double precision NO, x bytea YES, api_clients_scopes jsonb YES, j text YES, n bigint YES, "
       "d text YES, at text YES, i bigint YES, _zem_backup_snapshot_id uuid NO, _zem_backup_source_ordinal bigint NO",
       ""},
      {"names needing quotes, manifest order kept, composite key in manifest order",
       "odd \"table\"",
       {Col(2, "we\"ird", "INTEGER", true), Col(0, "with space", "TEXT", true), Col(1, "Mixed", "REAL")},
       {"with space", "we\"ird"},
       {Int("1"), Text("s"), Real("0")},
       "we\"ird bigint NO, with space text NO, Mixed double precision YES, _zem_backup_snapshot_id uuid NO, "
       "_zem_backup_source_ordinal bigint NO",
       "with space,we\"ird"},
      {"no columns",
       "empty",
       {},
       {},
       {},
       "_zem_backup_snapshot_id uuid NO, _zem_backup_source_ordinal bigint NO",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For the table without columns this is one row with no values, not zero rows: the stage table
    // must still hold one row, made up of the snapshot and the ordinal only.
    const std::vector<Row> rows = {c.row};
    const TableManifest manifest = Manifest(c.table, c.columns, rows, c.primaryKey);
    Feed feed({Page(c.table, Names(c.columns), rows)});
    const StagedTable staged = stageOk(manifest, feed);
    // Without a stage name the catalog queries below would have no table to look at, so the test
    // ends here.
    ASSERT_FALSE(staged.Stage.empty());
    EXPECT_EQ(columnsOf(staged.Stage), c.wantColumns);
    EXPECT_EQ(primaryKeyOf(staged.Stage), c.wantKey);
    // Foreign keys, unique and check constraints would all be listed in pg_constraint, so only the
    // primary key may remain.
    EXPECT_EQ(countOf("SELECT count(*) FROM pg_constraint WHERE contype <> 'p' AND conrelid = %REL%", staged.Stage), 0);
    // PostgreSQL backs a primary key with an index of its own, so a keyed table has exactly one
    // and an unkeyed table none.
    EXPECT_EQ(countOf("SELECT count(*) FROM pg_index WHERE indrelid = %REL%", staged.Stage),
              c.primaryKey.empty() ? 0 : 1);
    // pg_attrdef holds column defaults. With none, a value left out of the COPY cannot be filled
    // in unnoticed.
    EXPECT_EQ(countOf("SELECT count(*) FROM pg_attrdef WHERE adrelid = %REL%", staged.Stage), 0);
    EXPECT_EQ(countOf("SELECT count(*) FROM pg_trigger WHERE tgrelid = %REL%", staged.Stage), 0);
    EXPECT_EQ(pgtest::Count("SELECT count(*) FROM " + Qualified(staged.Stage)), static_cast<std::int64_t>(rows.size()));
    // This holds even for the jsonb column because "[1]" reads back from jsonb unchanged. A
    // document with two elements would not, as RestoreDigestIsRecordedNotCompared shows.
    EXPECT_EQ(staged.RestoreContentSHA256, manifest.ContentSHA256);
    drop(staged);
  }
}

// Physical is only a name computed for the source. "plain" is kept as it is, while a name with the
// service's prefix and one that is too long are replaced by "src_" and 32 hex digits, 36
// characters in all.
TEST_F(StagingTest, PhysicalNameIsReportedAndNothingIsCreatedUnderIt) {
  // PostgreSQL cuts identifiers to 63 bytes by default, so 70 characters cannot serve as a table
  // name unchanged.
  const std::string longName(70, 'n');
  for (const std::string& source : {std::string("plain"), std::string("_zem_backup_lookalike"), longName}) {
    SCOPED_TRACE(source);
    const std::vector<Column> columns = {Col(0, "id", "INTEGER")};
    const TableManifest manifest = Manifest(source, columns, {{Int("1")}});
    Feed feed({Page(source, {"id"}, {{Int("1")}})});
    // The log keeps growing over the loop. Without clearing it, the second round would also find
    // the stage table of the first among the created ones.
    ClearDdlLog();
    const StagedTable staged = stageOk(manifest, feed);
    if (source == "plain") {
      EXPECT_EQ(staged.Physical, "plain");
    } else {
      EXPECT_THAT(staged.Physical, MatchesRegex("src_[0-9a-f]{32}"));
    }
    // Looks for the name in pg_class without regard to schema, so a relation created outside the
    // target schema would be found as well.
    EXPECT_EQ(pgtest::Count("SELECT count(*) FROM pg_class WHERE relname = $1", {staged.Physical}), 0);
    EXPECT_THAT(ReadDdlLog().created, ElementsAre("qarn_backup." + staged.Stage));
    drop(staged);
  }
}

// The only page names no next cursor, so there must be no second request.
TEST_F(StagingTest, SinglePageIsFetchedOnceWithTheEmptyCursor) {
  const std::vector<Column> columns = {Col(0, "id", "INTEGER")};
  const std::vector<Row> rows = {{Int("1")}, {Int("2")}};
  const TableManifest manifest = Manifest("t", columns, rows);
  Feed feed({Page("t", {"id"}, rows)});
  const StagedTable staged = stageOk(manifest, feed);
  EXPECT_THAT(feed.cursors(), ElementsAre(""));
  drop(staged);
}

TEST_F(StagingTest, WorksOnItsOwnCopyOfTheManifest) {
  // A page source that changes the caller's manifest mid-staging changes nothing
  // of the staging: its pages must still match the manifest as it was passed.
  const std::vector<Column> columns = {Col(0, "id", "INTEGER")};
  // One row per page, so that there is a second request during which the manifest can change.
  const std::vector<Row> rows = {{Int("1")}, {Int("2")}};
  TableManifest manifest = Manifest("t", columns, rows);
  // A copy taken before the staging, since the hook below overwrites manifest itself and the
  // result must be compared with the earlier value.
  const TableManifest original = manifest;
  std::vector<Column> widened = columns;
  widened.push_back(Col(1, "extra", "TEXT"));
  Feed feed({Page("t", {"id"}, {rows[0]}, "p1"), Page("t", {"id"}, {rows[1]})});
  // Call 1 is the request for the second page, when the staging is already under way. From then on
  // the caller's manifest has two columns, while the second page still has one. If the staging
  // read the caller's object again, the page would no longer match and stageOk would report a
  // failure.
  feed.before = [&](std::size_t call) {
    if (call == 1) manifest = Manifest("t", widened, {{Int("2"), Text("x")}});
  };
  const StagedTable staged = stageOk(manifest, feed);
  EXPECT_EQ(staged.Manifest, original);
  EXPECT_EQ(staged.RestoreContentSHA256, original.ContentSHA256);
  drop(staged);
}

TEST_F(StagingTest, EmptyTableFromEmptyPages) {
  // Pages without rows copy nothing but are still checked.
  const std::vector<Column> columns = {Col(0, "id", "INTEGER")};
  const TableManifest manifest = Manifest("t", columns, {});
  // The first page has no rows but names the cursor "p1", so an empty page is not the end of the
  // data. Both pages are consumed.
  Feed feed({Page("t", {"id"}, {}, "p1"), Page("t", {"id"}, {})});
  feed.before = [](std::size_t call) {
    if (call == 0) TapCopies(CurrentStage());
  };
  const StagedTable staged = stageOk(manifest, feed);
  // A table without rows still has a digest, which depends on its name and columns, not an empty
  // string.
  EXPECT_EQ(staged.RestoreContentSHA256, TableDigest("t", columns, {}));
  EXPECT_THAT(Copies(), IsEmpty());
  EXPECT_EQ(pgtest::Count("SELECT count(*) FROM " + Qualified(staged.Stage)), 0);
  drop(staged);
}

TEST_F(StagingTest, SnapshotIdentifier) {
  // Without rows no snapshot is ever written, so any text will do.
  const std::vector<Column> columns = {Col(0, "id", "INTEGER")};
  const TableManifest empty = Manifest("t", columns, {});
  // Each round stages the same empty table and drops the result at once. The text would be refused
  // by the uuid column only if a row were written.
  for (const char* snapshot : {"not-a-uuid", ""}) {
    SCOPED_TRACE(snapshot);
    Feed feed({Page("t", {"id"}, {})});
    drop(stageOk(empty, feed, snapshot));
  }
  const TableManifest one = Manifest("t", columns, {{Int("1")}});
  Feed feed({Page("t", {"id"}, {{Int("1")}})});
  // The same identifier as kSnapshot in capitals. PostgreSQL's uuid type accepts either case and
  // prints lower case, so it reads back as kSnapshot.
  const StagedTable staged = stageOk(one, feed, "0E6F2B9C-1D2A-4C3B-9E8F-A1B2C3D4E5F6");
  EXPECT_EQ(OneText("SELECT _zem_backup_snapshot_id::text FROM " + Qualified(staged.Stage)), kSnapshot);
  drop(staged);
}

// An excluded table gets its stage table with the full layout and key, but no rows. The digests
// still have to agree, and DataExcluded and the reason must come back in the result's manifest.
TEST_F(StagingTest, ExcludedTableIsKeptEmptyWithoutAskingForPages) {
  const std::vector<Column> columns = {Col(0, "id", "INTEGER", true), Col(1, "note", "TEXT")};
  TableManifest manifest = Manifest("t", columns, {}, {"id"});
  manifest.DataExcluded = true;
  manifest.ExclusionReason = "too large";
  // A precondition of the checks below: for an excluded table the manifest carries the digest of
  // the table without rows.
  ASSERT_EQ(manifest.ContentSHA256, TableDigest("t", columns, {}));
  // A feed without pages, so any request would find nothing to return and would show up in
  // cursors().
  Feed feed({});
  const StagedTable staged = stageOk(manifest, feed);
  EXPECT_THAT(feed.cursors(), IsEmpty());
  EXPECT_EQ(staged.RestoreContentSHA256, manifest.ContentSHA256);
  EXPECT_EQ(staged.Manifest, manifest);
  EXPECT_EQ(staged.Source, "t");
  EXPECT_EQ(staged.Physical, "t");
  EXPECT_TRUE(TableExists(staged.Stage));
  EXPECT_EQ(columnsOf(staged.Stage),
            "id bigint NO, note text YES, _zem_backup_snapshot_id uuid NO, _zem_backup_source_ordinal bigint NO");
  EXPECT_EQ(pgtest::Count("SELECT count(*) FROM " + Qualified(staged.Stage)), 0);
  EXPECT_EQ(ReadDdlLog().dropStatements, 0);
  drop(staged);
  EXPECT_FALSE(TableExists(staged.Stage));
}

TEST_F(StagingTest, RestoreDigestIsRecordedNotCompared) {
  // PostgreSQL renders the jsonb document in its own form: the staging
  // succeeds with a restore digest other than the content digest.
  const std::vector<Column> columns = {Col(0, "id", "INTEGER"), Col(1, "api_clients_scopes", "JSON")};
  // Written without a space after the comma. jsonb stores the parsed document and prints it with
  // one, as ["a", "b"], so the text read back is a character longer than the text sent.
  const std::vector<Row> rows = {{Int("1"), Text("[\"a\",\"b\"]")}};
  const TableManifest manifest = Manifest("sys_auth_api_clients", columns, rows);
  Feed feed({Page("sys_auth_api_clients", Names(columns), rows)});
  const StagedTable staged = stageOk(manifest, feed);
  // The restore digest covers what the stage table returns, so it matches a digest computed over
  // the spaced text and not the manifest's.
  EXPECT_NE(staged.RestoreContentSHA256, manifest.ContentSHA256);
  EXPECT_EQ(staged.RestoreContentSHA256, TableDigest("sys_auth_api_clients", columns, {{Int("1"), Text("[\"a\", \"b\"]")}}));
  EXPECT_EQ(OneText("SELECT api_clients_scopes::text FROM " + Qualified(staged.Stage)), "[\"a\", \"b\"]");
  drop(staged);
}

// A files and a chunks stage table whose chunks refer to their file: with
// RESTRICT, the files table can only be dropped after the chunks table.
pgstore::FileStage createFileStage() {
  // The names come from the same generator the service uses, so the prefix checks and DropStages
  // treat these tables like real stages.
  const pgstore::FileStage stage{pgstore::stageName("files"), pgstore::stageName("chunks")};
  // The files table is created first because the chunks table's foreign key refers to it. The key
  // is also what makes the drop order observable.
  Sql("CREATE TABLE " + Qualified(stage.Files) + " (id bigint PRIMARY KEY); CREATE TABLE " + Qualified(stage.Chunks) +
      " (file bigint REFERENCES " + Qualified(stage.Files) + " (id))");
  return stage;
}

TEST_F(StagingTest, DropStagesDropsChunksBeforeFiles) {
  const pgstore::FileStage files = createFileStage();
  // The order matters: the files table cannot go first.
  auto first = pgtest::Observer().Exec(bg(), "DROP TABLE " + Qualified(files.Files) + " RESTRICT");
  // 2BP01 is PostgreSQL's code for an object that others still depend on. It proves that the
  // foreign key stands in the way, without which the order checked below would prove nothing.
  EXPECT_EQ(first.error().sqlstate(), "2BP01") << pgtest::ErrorOf(first);

  const std::vector<Column> columns = {Col(0, "id", "INTEGER")};
  Feed feed({Page("t", {"id"}, {{Int("1")}})});
  const StagedTable staged = stageOk(Manifest("t", columns, {{Int("1")}}), feed);
  // Forgets the tables created and the failed attempt above, so that only the statements of
  // DropStages are counted.
  ClearDdlLog();
  store->DropStages(bg(), std::span<const StagedTable>(&staged, 1), files);
  EXPECT_THAT(TablesWithPrefix("_zem_backup_stage_"), IsEmpty());
  // The staged tables go first, then chunks, then files. With files before chunks the RESTRICT
  // drop would fail and the files table would be left behind.
  EXPECT_THAT(ReadDdlLog().dropped, ElementsAre("qarn_backup." + staged.Stage, "qarn_backup." + files.Chunks,
                                                "qarn_backup." + files.Files));
  EXPECT_EQ(ReadDdlLog().dropStatements, 3);
}

// A drop that fails or finds nothing must not keep the later ones from being tried, so the list
// mixes such entries with two real stage tables.
TEST_F(StagingTest, DropStagesAttemptsEveryDrop) {
  const std::vector<Column> columns = {Col(0, "id", "INTEGER")};
  std::vector<StagedTable> tables;
  for (int i = 0; i < 2; ++i) {
    Feed feed({Page("t", {"id"}, {{Int("1")}})});
    tables.push_back(stageOk(Manifest("t", columns, {{Int("1")}}), feed));
  }
  const pgstore::FileStage files = createFileStage();
  // Missing tables, an empty name and a table still referred to between them.
  StagedTable missing;
  // A well-formed name that belongs to no table: dropping it succeeds without effect.
  missing.Stage = pgstore::stageName("table");
  StagedTable unnamed;
  std::vector<StagedTable> list = {missing, tables[0], unnamed, tables[1]};
  StagedTable referenced;
  referenced.Stage = files.Files;
  // The list becomes missing, files table, first table, unnamed, second table. A failure thus
  // stands directly before each of the two real tables.
  list.insert(list.begin() + 1, referenced);
  ClearDdlLog();
  // The chunks name is newly generated and belongs to no table, so the real chunks table survives
  // and keeps the files table from being dropped. That makes seven attempts: five from the list
  // and two from this pair.
  store->DropStages(bg(), list, pgstore::FileStage{files.Files, pgstore::stageName("chunks")});
  EXPECT_FALSE(TableExists(tables[0].Stage));
  EXPECT_FALSE(TableExists(tables[1].Stage));
  EXPECT_TRUE(TableExists(files.Files));
  EXPECT_TRUE(TableExists(files.Chunks));
  // Logged are the statements that ran to the end: the two drops that found
  // nothing and the two that dropped a table. The empty name is refused by the
  // parser; the drops of the referenced files table fail and leave no trace.
  EXPECT_EQ(ReadDdlLog().dropStatements, 4);
  EXPECT_THAT(ReadDdlLog().dropped, ElementsAre("qarn_backup." + tables[0].Stage, "qarn_backup." + tables[1].Stage));
  // With the right pair of names chunks goes first and files follows, which also clears up what
  // the test created.
  store->DropStages(bg(), {}, files);
  EXPECT_THAT(TablesWithPrefix("_zem_backup_stage_"), IsEmpty());
  // Failed statements must give their connection back as well.
  EXPECT_EQ(store->Pool().stats().Borrowed, 0);
}

// A drop sent under a cancelled context does not take effect, so the table stays until it is
// dropped again under a live one.
TEST_F(StagingTest, DropStagesUnderAnEndedContextLeavesTheTable) {
  const std::vector<Column> columns = {Col(0, "id", "INTEGER")};
  Feed feed({Page("t", {"id"}, {{Int("1")}})});
  const StagedTable staged = stageOk(Manifest("t", columns, {{Int("1")}}), feed);
  auto [ctx, cancel] = platform::WithCancel(bg());
  cancel();
  store->DropStages(ctx, std::span<const StagedTable>(&staged, 1), std::nullopt);
  EXPECT_TRUE(TableExists(staged.Stage));
  drop(staged);
  EXPECT_FALSE(TableExists(staged.Stage));
}

TEST_F(StagingTest, DropStagesWithNothingSendsNothing) {
  // A fresh store has not opened a connection; nothing to drop opens none.
  auto fresh = OpenStore();
  ASSERT_TRUE(fresh);
  fresh->DropStages(bg(), {}, std::nullopt);
  EXPECT_EQ(fresh->Pool().stats().Open, 0);
  fresh->Close();

  // Nor does it reach for a server that does not answer.
  pgtest::SilentListener silent;
  config::Config cfg = StoreConfig();
  // The listener takes the connection but never speaks, so an attempt to connect would hang until
  // the connect timeout instead of failing at once. The one-second limit below would reveal it.
  cfg.TargetDatabaseDSN = "host=127.0.0.1 port=" + std::to_string(silent.port()) + " sslmode=disable";
  auto unreachable = OpenStore(cfg);
  ASSERT_TRUE(unreachable);
  const auto start = pgtest::Clock::now();
  unreachable->DropStages(bg(), {}, std::nullopt);
  EXPECT_LT(pgtest::Clock::now() - start, 1s);
  EXPECT_EQ(unreachable->Pool().stats().Open, 0);
  unreachable->Close();
  EXPECT_EQ(ReadDdlLog().dropStatements, 0);
}

// Runs eight stagings on one store with a pool of two connections and checks that they all finish,
// keep their rows apart and return what they borrowed.
TEST_F(StagingTest, ConcurrentStagingsShareThePool) {
  constexpr int kStagings = 8;
  const std::vector<Column> columns = {Col(0, "id", "INTEGER", true), Col(1, "body", "BLOB")};
  std::vector<TableManifest> manifests;
  std::vector<std::vector<RowPage>> pages;
  for (int i = 0; i < kStagings; ++i) {
    std::vector<Row> rows;
    // Ids are disjoint between tables: staging 3 holds 3000 to 3029. Rows that strayed into
    // another table would change its digest.
    for (int r = 0; r < 30; ++r) rows.push_back({Int(std::to_string(i * 1000 + r)), Blob("AAH/")});
    manifests.push_back(Manifest("table_" + std::to_string(i), columns, rows, {"id"}));
    // 10, 0, 15 and 5 add up to the 30 rows, with an empty page in the middle.
    pages.push_back(Pages(manifests.back(), rows, {10, 0, 15, 5}));
  }
  // Filled with failures beforehand, so a staging that never ran is reported as "not run". Each
  // thread writes only its own element and the vector is not resized, so no lock is needed.
  std::vector<platform::Result<StagedTable>> results(kStagings, platform::Fail("not run"));
  // Every staging waits at its first page until all have created their stage
  // tables, so that eight stagings compete for the two connections.
  std::atomic<int> started{0};
  std::atomic<int> busiest{0};
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kStagings; ++i) {
      // i is captured by value because the loop goes on changing it. The rest may be held by
      // reference, since the threads are joined before any of it goes out of scope.
      threads.emplace_back([&, i] {
        Feed feed(pages[i]);
        feed.before = [&](std::size_t call) {
          if (call == 0) {
            ++started;
            // This can only succeed if a staging holds no connection while it waits for a page. If
            // each kept one, only two could get this far and started would stop at 2 until the ten
            // seconds were over.
            EXPECT_TRUE(pgtest::Eventually([&] { return started.load() == kStagings; }, 10s));
          }
          const int seen = store->Pool().stats().Borrowed;
          // Raises busiest to seen without a lock. When another thread gets in between, the failed
          // exchange loads the new value into was and the condition is tested again; the loop ends
          // once the stored value is at least as large.
          for (int was = busiest.load(); seen > was && !busiest.compare_exchange_weak(was, seen);) {
          }
        };
        results[i] = store->StageTable(bg(), kSnapshot, manifests[i], feed.Source());
      });
    }
    // The results may be read only after every thread has ended.
    for (auto& thread : threads) thread.join();
  }
  std::vector<StagedTable> staged;
  for (int i = 0; i < kStagings; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[i].has_value()) << pgtest::ErrorOf(results[i]);
    EXPECT_EQ(results[i]->RestoreContentSHA256, manifests[i].ContentSHA256);
    EXPECT_EQ(pgtest::Count("SELECT count(*) FROM " + Qualified(results[i]->Stage)), 30);
    staged.push_back(*results[i]);
  }
  // Eight separate tables, so no two stagings were given the same stage name.
  EXPECT_EQ(StageTables().size(), static_cast<std::size_t>(kStagings));
  EXPECT_EQ(started.load(), kStagings);
  EXPECT_LE(busiest.load(), 2);
  EXPECT_EQ(store->Pool().stats().Borrowed, 0);
  // Idle connections may stay open after the work, but never more than the pool's limit of two.
  EXPECT_LE(store->Pool().stats().Open, 2);
  store->DropStages(bg(), staged, std::nullopt);
  EXPECT_THAT(StageTables(), IsEmpty());
  store->Close();
  // The server may still list a backend for a moment after its client has gone, hence the wait
  // instead of a single look.
  EXPECT_TRUE(pgtest::Eventually([] { return pgtest::Backends(pgstore::kApplicationName) == 0; }));
}

}  // namespace
}  // namespace stagetest
