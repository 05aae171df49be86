// Every way a staging fails: the exact error, how many pages were asked for,
// what was copied, and whether a stage table was created and dropped again,
// as the server's catalog and its DDL log show it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/pgstore/projection.h"
#include "internal/platform/format.h"
#include "tests/integration/staging_support.h"

namespace stagetest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// NeverCreated demands a DDL log with no creation and no drop statement. Dropped demands one
// created table and one drop statement that removed that same table.
enum class Fate { NeverCreated, Dropped };

struct Failure {
  // The constructor lets a case leave off the copies and the snapshot, which most do. The hook
  // before is not a parameter, so a case that needs it sets it after construction.
  Failure(std::string name, TableManifest manifest, std::vector<RowPage> pages, std::string error,
          std::string sqlstate, Fate fate, std::size_t fetches, std::vector<std::string> copies = {},
          std::string snapshot = kSnapshot)
      : name(std::move(name)),
        manifest(std::move(manifest)),
        pages(std::move(pages)),
        error(std::move(error)),
        sqlstate(std::move(sqlstate)),
        fate(fate),
        fetches(fetches),
        copies(std::move(copies)),
        snapshot(std::move(snapshot)) {}

  std::string name;
  TableManifest manifest;
  std::vector<RowPage> pages;
  std::string error;     // "%STAGE%" stands for the stage table's name
  std::string sqlstate;  // of a server error
  Fate fate;
  // Counts the request for the page that fails as well: an error found on the second page gives 2.
  std::size_t fetches;              // pages asked for
  // Each entry reads rows:first-last, with ordinals running on across pages. Pages of two rows
  // each give "2:0-1" and "2:2-3". A COPY that the server refuses leaves no entry.
  std::vector<std::string> copies;  // as Copies() reports them
  std::string snapshot;
  // Runs on the staging thread before page `call` is handed out.
  std::function<void(std::size_t call, const std::string& stage)> before;
};

// Puts the generated name into an expected message, which cannot spell it beforehand.
// "%STAGE%_pkey" becomes the stage table's name followed by "_pkey".
std::string withStage(std::string text, const std::string& stage) {
  const std::string mark = "%STAGE%";
  // The search resumes behind the inserted name, so the replacement itself is not scanned again.
  for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + stage.size())) {
    text.replace(at, mark.size(), stage);
  }
  return text;
}

class StagingFailure : public StagingTest {
 protected:
  // Stages c.manifest from c.pages and checks every promise of a failure;
  // then the same from the pages typed, unless a value has no typed form.
  void expectFailure(const Failure& c) {
    expectFailureFrom(c, false);
    // The second run repeats the staging from scratch with the same expectations, so the error,
    // the page count and the copies must not depend on the form of the pages.
    expectFailureFrom(c, true);
  }

  void expectFailureFrom(const Failure& c, bool typed) {
    SCOPED_TRACE(c.name + (typed ? " (typed pages)" : ""));
    // Without this the log would still hold the tables of the run before, and the count of created
    // tables would be wrong.
    ClearDdlLog();
    // The check at the end compares with this list and not with an empty one, so it shows that the
    // run neither left a table behind nor removed one that was there.
    const std::vector<std::string> before = StageTables();
    // Stays empty when no page is asked for, as with a refused object type or an excluded table.
    std::string stage;
    Feed feed(c.pages);
    // The first request comes when the stage table exists but nothing has been copied. That is the
    // moment to learn its name and to start recording, so that the first COPY is not missed.
    feed.before = [&](std::size_t call) {
      if (call == 0) {
        stage = CurrentStage();
        TapCopies(stage);
      }
      // Runs after the tap is in place, so the case's hook can already rely on the stage name.
      if (c.before) c.before(call, stage);
    };
    std::optional<pgstore::TypedPageSource> typedSource;
    if (typed) {
      typedSource = feed.TypedSource();
      // A case with a value that has no typed form ends here, as there is nothing to stage from.
      if (!typedSource) return;
    }
    auto staged = typed ? store->StageTable(bg(), c.snapshot, c.manifest, *typedSource)
                        : store->StageTable(bg(), c.snapshot, c.manifest, feed.Source());
    // A fatal assertion leaves only this helper, so the remaining cases of the caller still run.
    ASSERT_FALSE(staged.has_value()) << "staged " << staged->Stage;
    EXPECT_EQ(staged.error().message(), withStage(c.error, stage));
    EXPECT_EQ(staged.error().sqlstate(), c.sqlstate);
    EXPECT_EQ(feed.cursors().size(), c.fetches) << "pages asked for";
    EXPECT_EQ(Copies(), c.copies);
    EXPECT_EQ(StageTables(), before);
    const DdlLog log = ReadDdlLog();
    if (c.fate == Fate::NeverCreated) {
      EXPECT_THAT(log.created, IsEmpty());
      EXPECT_EQ(log.dropStatements, 0);
    } else {
      // Fatal because front() below needs an element.
      ASSERT_EQ(log.created.size(), 1u);
      EXPECT_THAT(log.created.front(), ::testing::StartsWith("qarn_backup._zem_backup_stage_table_"));
      // Excluded tables are created and dropped without a page request, so there is no name to
      // compare and the prefix above has to do.
      if (!stage.empty()) {
        EXPECT_EQ(log.created.front(), "qarn_backup." + stage);
      }
      EXPECT_EQ(log.dropped, log.created);
      EXPECT_EQ(log.dropStatements, 1);
    }
    // A failed staging must hand back its connections; one kept would be missing from the pool for
    // later stagings.
    EXPECT_EQ(store->Pool().stats().Borrowed, 0);
  }
};

const std::vector<Column> kColumns = {Col(0, "id", "INTEGER", true), Col(1, "note", "TEXT")};
const std::vector<std::string> kNames = {"id", "note"};
const std::vector<Row> kRows = {{Int("1"), Text("a")}, {Int("2"), Text("b")}, {Int("3"), Text("c")}};

// A manifest that agrees with kRows in row count and digest. Cases start from it and spoil one
// thing, so that the expected error has one cause. The key on id is what makes repeated ids fail
// at the server.
TableManifest base() { return Manifest("t", kColumns, kRows, {"id"}); }

// Replaces the digest that Page() computed. The page is taken by value, so the caller's own page
// keeps its correct digest.
RowPage withDigest(RowPage page, std::string digest) {
  page.PageSHA256 = std::move(digest);
  return page;
}

// Used to show that digests are compared by exact text, upper-case hex being refused. The cast
// matters because std::toupper is undefined for negative char values.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// An empty SQLSTATE marks a check made on the client's side; 23502 and 23505 come from the
// server's own constraints. The expected page counts and copies show how far each staging got
// before it stopped.
TEST_F(StagingFailure, EachCheckOfTheManifestAndThePages) {
  // Correct in every respect, so where it is used unaltered the failure has to come from the
  // manifest or the snapshot.
  const RowPage good = Page("t", kNames, kRows);
  // Applies the change to a fresh copy of base(), so cases do not affect one another.
  auto manifest = [](auto change) {
    TableManifest m = base();
    change(m);
    return m;
  };
  // An excluded table must have a row count of 0 and the digest of its header alone. The three
  // cases break the count, the digest and the digest's letter case in turn. None asks for a page,
  // yet the stage table has been created by then and must be dropped.
  auto excluded = [&](std::int64_t rowCount, std::string digest) {
    return manifest([&](TableManifest& m) {
      m.DataExcluded = true;
      m.RowCount = rowCount;
      m.ContentSHA256 = digest;
    });
  };
  // The digest of table t with its columns and no rows. It also serves as a stand-by page digest
  // where a value cannot be hashed and no true digest could be computed.
  const std::string header = TableDigest("t", kColumns, {});
  const std::vector<Column> unmapped = {Col(0, "id", "INTEGER", true), Col(1, "g", "GEOMETRY")};
  // 40000 is above 32767, the largest smallint, so the flag's value is refused before the server
  // sees it.
  const std::vector<Column> withFlag = {Col(0, "id", "INTEGER", true), Col(1, "flag", "BOOLEAN")};
  // The value column of _params is stored in the JSON envelope, and text that is not UTF-8 fails
  // while it is encoded. That is why this case has no SQLSTATE, unlike the bad bytes in plain text
  // columns in the next test.
  const std::vector<Column> params = {Col(0, "key", "TEXT", true), Col(1, "value", "JSON")};

  // Row count and table digest are judged after the last page: two pages of two rows against a
  // count of 3 are both copied, then fail with count=4. A repeated cursor is likewise noticed
  // after its page was copied, so the a, b, a cycle shows three copies.
  const std::vector<Failure> cases = {
      {"view", manifest([](auto& m) { m.ObjectType = "view"; }), {good}, "only tables can be staged", "",
       Fate::NeverCreated, 0},
      {"upper-case table", manifest([](auto& m) { m.ObjectType = "TABLE"; }), {good}, "only tables can be staged",
       "", Fate::NeverCreated, 0},
      {"no object type", manifest([](auto& m) { m.ObjectType = ""; }), {good}, "only tables can be staged", "",
       Fate::NeverCreated, 0},
      {"unmapped declared type", Manifest("t", unmapped, {}), {Page("t", {"id", "g"}, {})},
       "unsupported SQLite declared type \"GEOMETRY\" for t.g", "", Fate::NeverCreated, 0},
      {"excluded with a row count", excluded(1, header), {}, "excluded table t is not an empty canonical table", "",
       Fate::Dropped, 0},
      {"excluded with the digest of rows", excluded(0, TableDigest("t", kColumns, kRows)), {},
       "excluded table t is not an empty canonical table", "", Fate::Dropped, 0},
      {"excluded with the header digest in upper case", excluded(0, upper(header)), {},
       "excluded table t is not an empty canonical table", "", Fate::Dropped, 0},
      {"page of another table", base(), {Page("u", kNames, kRows)}, "row page table or column count mismatch", "",
       Fate::Dropped, 1},
      {"page table in another case", base(), {Page("T", kNames, kRows)}, "row page table or column count mismatch",
       "", Fate::Dropped, 1},
      {"page with fewer columns", base(), {Page("t", {"id"}, {{Int("1")}})},
       "row page table or column count mismatch", "", Fate::Dropped, 1},
      {"page with more columns", base(), {Page("t", {"id", "note", "x"}, {{Int("1"), Text("a"), Null()}})},
       "row page table or column count mismatch", "", Fate::Dropped, 1},
      {"columns in another order", base(), {Page("t", {"note", "id"}, {{Text("a"), Int("1")}})},
       "row page column order mismatch", "", Fate::Dropped, 1},
      {"column name in another case", base(), {Page("t", {"id", "Note"}, kRows)}, "row page column order mismatch",
       "", Fate::Dropped, 1},
      {"columns reordered on the second page after the first was copied", base(),
       {Page("t", kNames, {kRows[0]}, "p1"), Page("t", {"note", "id"}, {{Text("b"), Int("2")}})},
       "row page column order mismatch", "", Fate::Dropped, 2, {"1:0-0"}},
      {"page digest in upper case", base(), {withDigest(good, upper(good.PageSHA256))}, "row page hash mismatch", "",
       Fate::Dropped, 1},
      {"page digest of other rows", base(), {withDigest(good, Page("t", kNames, {kRows[0]}).PageSHA256)},
       "row page hash mismatch", "", Fate::Dropped, 1},
      {"page without digest", base(), {withDigest(good, "")}, "row page hash mismatch", "", Fate::Dropped, 1},
      // A value that cannot be hashed already makes the page digest fail.
      {"value of an unknown kind", base(), {withDigest(Page("t", kNames, {{Int("1"), {"TEXT", "a"}}}), header)},
       "row page hash mismatch", "", Fate::Dropped, 1},
      {"malformed integer", base(), {withDigest(Page("t", kNames, {{Int("x"), Text("a")}}), header)},
       "row page hash mismatch", "", Fate::Dropped, 1},
      {"rows of two and of no values", base(), {Page("t", kNames, {{Int("1"), Text("a")}, {}})},
       "row value count mismatch", "", Fate::Dropped, 1},
      {"row of three values", base(), {Page("t", kNames, {{Int("1"), Text("a"), Text("b")}})},
       "row value count mismatch", "", Fate::Dropped, 1},
      {"real in an integer column", base(), {Page("t", kNames, {{Real("3ff0000000000000"), Text("a")}})},
       "SQLite dynamic type \"real\" is incompatible with projected column t.id (INTEGER)", "", Fate::Dropped, 1},
      {"text in an integer column on the second page", base(),
       {Page("t", kNames, {kRows[0]}, "p1"), Page("t", kNames, {{Text("2"), Text("b")}})},
       "SQLite dynamic type \"text\" is incompatible with projected column t.id (INTEGER)", "", Fate::Dropped, 2,
       {"1:0-0"}},
      {"boolean out of the smallint range", Manifest("t", withFlag, {}),
       {Page("t", {"id", "flag"}, {{Int("1"), Int("40000")}})}, "parse integer: parsing \"40000\": value out of range",
       "", Fate::Dropped, 1},
      {"params text that is not valid UTF-8", Manifest("_params", params, {}),
       {Page("_params", {"key", "value"}, {{Text("k"), Text("a\xff")}})},
       "encode SQLite value for _params.value: value text is not valid UTF-8", "", Fate::Dropped, 1},
      {"null in a NOT NULL column", base(), {Page("t", kNames, {{Null(), Text("a")}})},
       "null value in column \"id\" of relation \"%STAGE%\" violates not-null constraint", "23502", Fate::Dropped, 1},
      {"key repeated within a page", base(), {Page("t", kNames, {kRows[0], kRows[0]})},
       "duplicate key value violates unique constraint \"%STAGE%_pkey\"", "23505", Fate::Dropped, 1},
      {"key repeated across pages", base(),
       {Page("t", kNames, {kRows[0], kRows[1]}, "p1"), Page("t", kNames, {{Int("2"), Text("again")}})},
       "duplicate key value violates unique constraint \"%STAGE%_pkey\"", "23505", Fate::Dropped, 2, {"2:0-1"}},
      {"snapshot not UUID text", base(), {good}, "invalid UUID text \"not-a-uuid\"", "", Fate::Dropped, 1, {},
       "not-a-uuid"},
      {"snapshot without hyphens", base(), {good}, "invalid UUID text \"0e6f2b9c1d2a4c3b9e8fa1b2c3d4e5f6\"", "",
       Fate::Dropped, 1, {}, "0e6f2b9c1d2a4c3b9e8fa1b2c3d4e5f6"},
      {"empty snapshot", base(), {good}, "invalid UUID text \"\"", "", Fate::Dropped, 1, {}, ""},
      {"cursor repeated at once", base(),
       {Page("t", kNames, {kRows[0]}, "a"), Page("t", kNames, {kRows[1]}, "a")}, "QARN cursor repeated or cycled",
       "", Fate::Dropped, 2, {"1:0-0", "1:1-1"}},
      {"cursors cycling", base(),
       {Page("t", kNames, {kRows[0]}, "a"), Page("t", kNames, {kRows[1]}, "b"), Page("t", kNames, {kRows[2]}, "a")},
       "QARN cursor repeated or cycled", "", Fate::Dropped, 3, {"1:0-0", "1:1-1", "1:2-2"}},
      {"more rows than the row count", manifest([](auto& m) { m.RowCount = 3; }),
       {Page("t", kNames, {kRows[0], kRows[1]}, "p1"), Page("t", kNames, {kRows[2], {Int("4"), Text("d")}})},
       "table t row count=4 expected=3", "", Fate::Dropped, 2, {"2:0-1", "2:2-3"}},
      {"fewer rows than the row count", manifest([](auto& m) { m.RowCount = 5; }), {good},
       "table t row count=3 expected=5", "", Fate::Dropped, 1, {"3:0-2"}},
      {"table digest in upper case", manifest([](auto& m) { m.ContentSHA256 = upper(m.ContentSHA256); }), {good},
       "table t hash mismatch", "", Fate::Dropped, 1, {"3:0-2"}},
      {"rows in another order than the table digest",
       manifest([](auto& m) { m.ContentSHA256 = TableDigest("t", kColumns, {kRows[1], kRows[0], kRows[2]}); }),
       {good}, "table t hash mismatch", "", Fate::Dropped, 1, {"3:0-2"}},
  };
  for (const Failure& c : cases) expectFailure(c);
}

TEST_F(StagingFailure, ServerRefusesValuesAtTheCopy) {
  // api_clients_scopes is a jsonb column; j is JSON kept as text.
  const std::vector<Column> columns = {Col(0, "id", "INTEGER", true), Col(1, "api_clients_scopes", "JSON"),
                                       Col(2, "note", "TEXT"), Col(3, "j", "JSON")};
  // Declares no rows although the pages carry two. The mismatch does not show, because the COPY
  // fails before the row count is checked.
  const TableManifest manifest = Manifest("sys_auth_api_clients", columns, {}, {"id"});
  // The first row is valid and the second carries the value under test. The server refuses the
  // COPY as a whole, so no copy is expected even for the good row.
  auto page = [&](SQLiteValue scopes, SQLiteValue note, SQLiteValue j) {
    return Page("sys_auth_api_clients", Names(columns),
                {{Int("1"), Text("[]"), Text("fine"), Text("{}")}, {Int("2"), scopes, note, j}});
  };
  using namespace std::string_literals;
  // The s suffix keeps the NUL inside "a\0b", where a plain literal would end at it. "a\xff" "b"
  // is split because b is a hex digit and would be read as part of the escape. The 0x22 in two
  // messages is the closing quote that follows the cut-off sequence.
  const std::vector<Failure> cases = {
      {"invalid JSON in jsonb", manifest, {page(Text("[\"a\","), Null(), Null())},
       "invalid input syntax for type json", "22P02", Fate::Dropped, 1},
      {"JSON NUL escape in jsonb", manifest, {page(Text("\"\\u0000\""), Null(), Null())},
       "unsupported Unicode escape sequence", "22P05", Fate::Dropped, 1},
      {"NUL byte in text", manifest, {page(Null(), Text("a\0b"s), Null())},
       "invalid byte sequence for encoding \"UTF8\": 0x00", "22021", Fate::Dropped, 1},
      {"text not valid UTF-8", manifest, {page(Null(), Text("a\xff" "b"), Null())},
       "invalid byte sequence for encoding \"UTF8\": 0xff", "22021", Fate::Dropped, 1},
      {"JSON kept as text, not valid UTF-8", manifest, {page(Null(), Null(), Text("\"\xc3\""))},
       "invalid byte sequence for encoding \"UTF8\": 0xc3 0x22", "22021", Fate::Dropped, 1},
      {"jsonb not valid UTF-8", manifest, {page(Text("\"\xe2\x82\""), Null(), Null())},
       "invalid byte sequence for encoding \"UTF8\": 0xe2 0x82 0x22", "22021", Fate::Dropped, 1},
  };
  for (const Failure& c : cases) expectFailure(c);
}

// When the table was not created there is nothing to clean up, so a drop statement in the log
// would itself be an error.
TEST_F(StagingFailure, CreateTableFailsWithoutDrop) {
  struct Case {
    const char* name;
    const char* schema;
    bool cancel;
    platform::Context::Clock::duration timeout;
    const char* error;
    const char* sqlstate;
  };
  // The deadline of -1s has passed before the call, and the cancelled context is cancelled before
  // it too, so both show that a dead context creates nothing.
  static const Case kCases[] = {
      {"schema that does not exist", "no_such_schema", false, 10s, "schema \"no_such_schema\" does not exist",
       "3F000"},
      {"context cancelled", kSchema, true, 10s, "context canceled", ""},
      {"deadline passed", kSchema, false, -1s, "context deadline exceeded", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ClearDdlLog();
    // The schema belongs to the store's configuration, so each case opens a store of its own.
    auto other = OpenStore(StoreConfig(c.schema));
    ASSERT_TRUE(other);
    auto [ctx, cancel] = platform::WithTimeout(bg(), c.timeout);
    if (c.cancel) cancel();
    Feed feed({Page("t", kNames, kRows)});
    auto staged = other->StageTable(ctx, kSnapshot, base(), feed.Source());
    ASSERT_FALSE(staged.has_value());
    EXPECT_EQ(staged.error().message(), c.error);
    EXPECT_EQ(staged.error().sqlstate(), c.sqlstate);
    EXPECT_THAT(feed.cursors(), IsEmpty());
    const DdlLog log = ReadDdlLog();
    EXPECT_THAT(log.created, IsEmpty());
    EXPECT_EQ(log.dropStatements, 0);
    other->Close();
  }
}

// The staging may drop only a table that it created itself. Here the name is already taken, and
// dropping it in the clean-up would destroy somebody else's rows.
TEST_F(StagingFailure, TableOfTheGeneratedNameIsLeftUntouched) {
  FixedSuffix fixed;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::vector<std::string> taken;
  // The name contains the current second. Taking the names of this second and the next covers a
  // clock that ticks over between here and the staging.
  for (auto seconds : {now, now + 1}) {
    taken.push_back(platform::Sprintf("_zem_backup_stage_table_%d_%s", {seconds, FixedSuffix::kSuffix}));
    Sql("CREATE TABLE " + Qualified(taken.back()) + " (keep text); INSERT INTO " + Qualified(taken.back()) +
        " VALUES ('precious')");
  }
  // The tables made above would otherwise appear in the log as created by the staging.
  ClearDdlLog();
  Feed feed({Page("t", kNames, kRows)});
  auto staged = store->StageTable(bg(), kSnapshot, base(), feed.Source());
  ASSERT_FALSE(staged.has_value());
  EXPECT_THAT(staged.error().message(), ::testing::AnyOf("relation \"" + taken[0] + "\" already exists",
                                                         "relation \"" + taken[1] + "\" already exists"));
  EXPECT_EQ(staged.error().sqlstate(), "42P07");
  EXPECT_THAT(feed.cursors(), IsEmpty());
  const DdlLog log = ReadDdlLog();
  EXPECT_THAT(log.created, IsEmpty());
  EXPECT_EQ(log.dropStatements, 0);
  for (const std::string& name : taken) {
    // The row put in beforehand is still the only one, so the table was neither replaced nor
    // written to.
    EXPECT_EQ(OneText("SELECT string_agg(keep, ',') FROM " + Qualified(name)), "precious");
    Sql("DROP TABLE " + Qualified(name));
  }
}

TEST_F(StagingFailure, FetchErrorIsPassedOnUnchanged) {
  // Failing on call 0 covers an error before anything was copied, and on call 1 an error after the
  // first page was.
  for (std::size_t failing : {0u, 1u}) {
    SCOPED_TRACE(failing);
    ClearDdlLog();
    platform::Error cause("connection reset by peer");
    platform::Error error = platform::Errorf("fetch rows of t: %w", {cause});
    // A code set on the outer error shows that the staging keeps it, and not only the message and
    // the cause.
    error.SetSQLState("08006");
    std::size_t calls = 0;
    std::string stage;
    // The cursor "next" is not empty, which makes the staging ask for a second page.
    const RowPage first = Page("t", kNames, {kRows[0]}, "next");
    auto fetch = [&](const std::string&) -> platform::Result<RowPage> {
      if (calls++ == 0) stage = CurrentStage();
      // calls has already been raised, so calls - 1 is the index of this request: 0 on the first.
      if (calls - 1 == failing) return platform::Fail(error);
      return first;
    };
    auto staged = store->StageTable(bg(), kSnapshot, base(), fetch);
    ASSERT_FALSE(staged.has_value());
    EXPECT_EQ(staged.error().message(), "fetch rows of t: connection reset by peer");
    EXPECT_EQ(staged.error().sqlstate(), "08006");
    // Fatal because the next line dereferences the cause.
    ASSERT_NE(staged.error().cause(), nullptr);
    EXPECT_EQ(staged.error().cause()->message(), "connection reset by peer");
    EXPECT_EQ(calls, failing + 1);
    EXPECT_THAT(ReadDdlLog().dropped, ElementsAre("qarn_backup." + stage));
    EXPECT_THAT(StageTables(), IsEmpty());
  }
}

// Typed pages are taken one ahead: the next page is asked for while a page is
// copied. When that COPY fails, its error is the staging's whatever became of
// the next page; when it succeeds, the next page's error is. Exchange pages
// are asked for only once the page before has been copied.
TEST_F(StagingFailure, TypedPagesAreTakenOneAheadAndACopyErrorComesFirst) {
  // A null id passes the checks on the page and fails at the server, so the error is truly one of
  // the COPY. The cursor "p1" makes a second page due.
  const RowPage nullKey = Page("t", kNames, {{Null(), Text("a")}}, "p1");
  const RowPage good = Page("t", kNames, {kRows[0]}, "p1");
  const RowPage second = Page("t", kNames, {kRows[1]});
  struct Case {
    std::string name;
    RowPage first;
    std::string failure;  // of the second page, asked for while the first is copied
    std::string error;
    // They differ only when the first COPY fails: exchange pages stop after 1 request, while typed
    // pages have made their second by then.
    std::size_t exchangeFetches, typedFetches;
  };
  const std::vector<Case> cases = {
      {"the first COPY fails", nullKey, "the second page is gone",
       "null value in column \"id\" of relation \"%STAGE%\" violates not-null constraint", 1, 2},
      {"the first COPY succeeds", good, "the second page is gone", "the second page is gone", 2, 2},
  };
  for (const Case& c : cases) {
    for (const bool typed : {false, true}) {
      SCOPED_TRACE(c.name + (typed ? " (typed pages)" : ""));
      std::string stage;
      std::vector<std::string> copying;
      Feed feed({c.first, second});
      // The typed source can be dereferenced because the values of these pages have typed forms.
      // In the exchange run the empty source is not called.
      auto pages = typed ? *feed.TypedSource() : pgstore::TypedPageSource();
      auto exchange = feed.Source();
      std::size_t calls = 0;
      pgstore::StageOptions options;
      // Records the page index and the ordinal of its first row, so "0@0" is the first page
      // starting at row 0.
      options.Copying = [&](std::size_t page, std::int64_t firstRow) {
        copying.push_back(std::to_string(page) + "@" + std::to_string(firstRow));
      };
      // Tells whether this request is to fail. The first one has an empty cursor and succeeds; the
      // second brings "p1" and fails. It also notes the stage name on the first request.
      const auto fail = [&](const std::string& cursor) -> bool {
        if (calls++ == 0) stage = CurrentStage();
        return !cursor.empty();
      };
      auto staged = typed ? store->StageTable(bg(), kSnapshot, base(),
                                              [&](const std::string& cursor) -> platform::Result<pgstore::TypedPage> {
                                                if (fail(cursor)) return platform::Fail(c.failure);
                                                return pages(cursor);
                                              },
                                              options)
                          : store->StageTable(bg(), kSnapshot, base(),
                                              [&](const std::string& cursor) -> platform::Result<RowPage> {
                                                if (fail(cursor)) return platform::Fail(c.failure);
                                                return exchange(cursor);
                                              },
                                              options);
      ASSERT_FALSE(staged.has_value());
      EXPECT_EQ(staged.error().message(), withStage(c.error, stage));
      // calls is read after the staging has returned, when the request made ahead has been counted
      // as well.
      EXPECT_EQ(calls, typed ? c.typedFetches : c.exchangeFetches) << "pages asked for";
      // The second page fails on request in both cases, so no COPY is begun for it.
      EXPECT_THAT(copying, ElementsAre("0@0"));
      EXPECT_THAT(StageTables(), IsEmpty());
    }
  }
}

TEST_F(StagingFailure, CopyReportingFewerRowsThanSent) {
  // A trigger that skips every row makes the server report fewer rows copied.
  Failure c{"rows skipped by the server", base(), {Page("t", kNames, kRows)}, "COPY row count mismatch", "",
            Fate::Dropped, 1};
  // The trigger has to be in place before the first COPY, which the first page request precedes.
  c.before = [](std::size_t call, const std::string& stage) {
    if (call == 0) SkipRows(stage);
  };
  // "0:-" is a COPY that ended without an error but stored no row, hence no first or last ordinal.
  // Three rows were sent, and that difference is what the staging reports.
  c.copies = {"0:-"};
  expectFailure(c);
}

// The copy, the row count and the manifest's digest are all in order here; what fails is reading
// the table back. Each case damages the stage table so that a different step of the read-back
// stops.
TEST_F(StagingFailure, RestoreFailures) {
  // The stage table is altered while the empty last page is fetched, after
  // the rows were copied and before the table is read back.
  const std::vector<Column> params = {Col(0, "key", "TEXT", true), Col(1, "value", "JSON")};
  const std::vector<Row> paramRows = {{Text("k"), Int("1000")}};
  const TableManifest paramsManifest = Manifest("_params", params, paramRows, {"key"});
  // One page with the row and one with none. The second request gives the test a moment at which
  // all rows are already stored.
  const std::vector<RowPage> paramPages = Pages(paramsManifest, paramRows, {1, 0});
  protocol::Hasher scratch;
  // The text is taken from the hasher itself, so the expected message follows its wording for a
  // malformed integer.
  const std::string parseError = protocol::HashSQLiteValue(scratch, Int("x")).error().message();
  const std::string notJSON =
      pgstore::restoreSQLiteValue("_params", params[1], std::string("ZEM-SQLITE-V1:{")).error().message();
  // The rest of that message comes from the JSON parser, so only the part in front of it is pinned
  // here.
  ASSERT_THAT(notJSON, ::testing::StartsWith("decode SQLite value envelope for _params.value: "));

  struct Case {
    const char* name;
    bool params;
    // %s is replaced by the qualified name of the stage table, known only once the staging runs.
    const char* alter;  // applied to the stage table
    std::string error;
    const char* sqlstate;
  };
  const Case cases[] = {
      {"column renamed", false, "ALTER TABLE %s RENAME COLUMN note TO other", "column \"note\" does not exist",
       "42703"},
      {"text column turned integer", false, "ALTER TABLE %s ALTER COLUMN note TYPE integer USING length(note)",
       "unexpected PostgreSQL text value int32 for t.note", ""},
      {"column of a type the client does not read", false, "ALTER TABLE %s ALTER COLUMN id TYPE numeric",
       "unsupported column type oid 1700 in query result", ""},
      {"value without envelope", true, "UPDATE %s SET value = '1000'", "missing SQLite value envelope for _params.value",
       ""},
      {"envelope that is not JSON", true, "UPDATE %s SET value = 'ZEM-SQLITE-V1:{'", notJSON, ""},
      {"envelope of a null", true, "UPDATE %s SET value = 'ZEM-SQLITE-V1:{\"t\":\"null\"}'",
       "unexpected null SQLite value envelope for _params.value", ""},
      {"envelope of a malformed integer", true, "UPDATE %s SET value = 'ZEM-SQLITE-V1:{\"t\":\"integer\",\"v\":\"x\"}'",
       "invalid SQLite value envelope for _params.value: " + parseError, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearDdlLog();
    const TableManifest manifest = c.params ? paramsManifest : base();
    // The exchange source is needed here: typed pages are requested while the page before is still
    // being copied, and the change could then come too early.
    Feed feed(c.params ? paramPages : Pages(manifest, kRows, {3, 0}));
    std::string stage;
    feed.before = [&](std::size_t call) {
      if (call == 0) stage = CurrentStage();
      // Call 1 is the request for the empty page. At call 0 the table would still be empty, so an
      // UPDATE would touch no row and a changed column would disturb the COPY instead.
      if (call == 1) Sql(platform::Sprintf(c.alter, {Qualified(stage)}));
    };
    auto staged = store->StageTable(bg(), kSnapshot, manifest, feed.Source());
    ASSERT_FALSE(staged.has_value());
    EXPECT_EQ(staged.error().message(), c.error);
    EXPECT_EQ(staged.error().sqlstate(), c.sqlstate);
    // Both pages were taken, so the failure came after the fetching and not during it.
    EXPECT_EQ(feed.cursors().size(), 2u);
    EXPECT_THAT(ReadDdlLog().dropped, ElementsAre("qarn_backup." + stage));
    EXPECT_THAT(StageTables(), IsEmpty());
    EXPECT_EQ(store->Pool().stats().Borrowed, 0);
  }
}

TEST_F(StagingFailure, DeadlineDuringTheCopyStillDrops) {
  // Another session locks the stage table before the first COPY, so that the
  // COPY waits on the server until the deadline ends it; the lock is given up
  // later, and only then can the clean-up drop go through.
  auto locker = pgtest::NewPool("qarn_test_locker", 1);
  // This connection holds the lock in an open transaction, so it must stay acquired until the
  // COMMIT.
  auto held = locker->Acquire(bg());
  ASSERT_TRUE(held.has_value());
  // Declared outside the hook that starts it, so that it can be joined after the staging returns.
  std::thread release;
  const auto start = pgtest::Clock::now();
  auto [ctx, cancel] = platform::WithTimeout(bg(), 500ms);
  Feed feed({Page("t", kNames, kRows)});
  feed.before = [&](std::size_t call) {
    if (call != 0) return;
    // Runs on the first page request, when the stage table exists and no COPY holds a lock on it
    // yet.
    ASSERT_TRUE((*held)->Exec(bg(), "BEGIN; LOCK TABLE " + Qualified(CurrentStage()) + " IN ACCESS EXCLUSIVE MODE")
                    .has_value());
    release = std::thread([&] {
      // The lock is given up at 1500ms and the deadline ends the COPY at 500ms, so the drop has to
      // wait for about a second.
      std::this_thread::sleep_until(start + 1500ms);
      EXPECT_TRUE((*held)->Exec(bg(), "COMMIT").has_value());
    });
  };
  auto staged = store->StageTable(ctx, kSnapshot, base(), feed.Source());
  const auto took = pgtest::Clock::now() - start;
  // Destroying a thread that is still joinable ends the program, so this comes before the fatal
  // assertion. It is not joinable if the hook never got as far as starting it.
  if (release.joinable()) release.join();
  ASSERT_FALSE(staged.has_value());
  // The error is that of the COPY; the wait for the drop does not replace it.
  EXPECT_EQ(staged.error().message(), "context deadline exceeded");
  // A clean-up bound to the caller's context would have given up at 500ms and left the table.
  // Returning after 1500ms with the table gone shows that the drop outlives that deadline.
  EXPECT_GE(took, 1500ms) << "the drop waited for the lock";
  EXPECT_LT(took, 10s);
  EXPECT_EQ(ReadDdlLog().dropped.size(), 1u);
  EXPECT_THAT(StageTables(), IsEmpty());
  held->Release();
  locker->Close();
}

TEST_F(StagingFailure, DeadlinePassingWhileAPageIsFetched) {
  auto [ctx, cancel] = platform::WithTimeout(bg(), 300ms);
  // The first page holds one row and the second the other two.
  Feed feed(Pages(base(), kRows, {1, 2}));
  feed.before = [](std::size_t call) {
    if (call == 0) TapCopies(CurrentStage());
    // Sleeping 500ms against a deadline of 300ms lets it pass inside the fetch, where no statement
    // is running that it could interrupt.
    if (call == 1) std::this_thread::sleep_for(500ms);
  };
  auto staged = store->StageTable(ctx, kSnapshot, base(), feed.Source());
  ASSERT_FALSE(staged.has_value());
  EXPECT_EQ(staged.error().message(), "context deadline exceeded");
  EXPECT_EQ(feed.cursors().size(), 2u);
  // The second page was fetched but not copied: the deadline is noticed before its rows are
  // stored. The first page's row goes with the dropped table.
  EXPECT_THAT(Copies(), ElementsAre("1:0-0"));
  EXPECT_EQ(ReadDdlLog().dropped.size(), 1u);
  EXPECT_THAT(StageTables(), IsEmpty());
}

}  // namespace
}  // namespace stagetest
