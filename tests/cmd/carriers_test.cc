// qarn-stage's carriers on real SQLite files: the declared types that people
// write, each with each storage kind (after SQLite's own type affinity has
// had its say), columns of several kinds, the 2^53 edge, and the texts that
// PostgreSQL cannot hold; each is carried with its restore digest proving it,
// or refused before anything is staged.

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "tests/cmd/command_support.h"
#include "tests/integration/pg_support.h"

namespace cmdtest {
namespace {

using nlohmann::json;

// The carrier expected where one plain PostgreSQL type cannot hold a column's mixture of values.
constexpr const char* kEnvelope = "value envelope";
// This text and the next are the exact restore differences expected when integers travel in a
// double precision column: the numbers are exact, but they come back as reals, so the restore
// digest differs.
constexpr const char* kOneDouble = "double precision column \"v\": 1 integer as a real, proven exact";
constexpr const char* kTwoDoubles = "double precision column \"v\": 2 integers as reals, proven exact";

// Gives each test its own temporary folder and schema. The tests write SQLite files into the
// folder, run the command against the schema and judge the run by its JSON report, read back
// through tablesOf.
class Carriers : public testing::Test {
 protected:
  // GoogleTest builds the fixture object, and with it dir and schema, before it calls SetUp; their
  // constructors cannot rely on anything this macro checks.
  void SetUp() override { QARN_REQUIRE_PG(); }

  Finished stage(std::vector<std::string> args) {
    // The schema goes in front, so callers can put options and the database path in the order the
    // command expects. The argument list is a copy, and the caller's stays as it was.
    args.insert(args.begin(), {"--schema", schema.Name()});
    return RunStage(args);
  }

  // The report of a run, its tables by name.
  std::map<std::string, json> tablesOf(const std::string& report) {
    std::map<std::string, json> byName;
    const json doc = json::parse(ReadText(report));
    // Copied by name, since the parsed document ends with this call.
    for (const json& table : doc["tables"]) byName[table["name"]] = table;
    return byName;
  }

  // Members are destroyed in reverse order: the schema first, then the folder.
  TempDir dir;
  Schema schema;
};

// Returns a marker instead of failing when the table has no carriers or none for this column, so
// the comparison in the test shows what was missing.
std::string carrierOf(const json& table, const std::string& column) {
  for (const json& c : table.value("carriers", json::array())) {
    if (c["column"] == column) return c["carrier"];
  }
  return "(no plan)";
}

// The declared types that Python's sqlite3, the usual frameworks and
// SQLite's own documentation write, with the affinity SQLite gives each and,
// where the store maps the declared type to a type of its own, that type:
// it carries a column whose values it holds exactly.
enum class Affinity { Integer, Text, Blob, Real, Numeric };
// One declared type with the two facts expectedCarrier needs: how SQLite converts values stored
// under it, and what the store would choose for it by name.
struct Declared {
  std::string type;
  Affinity affinity;
  std::string mapped;  // the store's type for it; empty when it refuses the declared type
};
// SQLite looks for parts of the name, INT before the others, and falls back to Numeric; that is
// why "STRING" and "UUID" are Numeric and "TINYINT" is Integer. The store's mapping is separate:
// "bool" has none here while "BOOLEAN" gives smallint. The position in this list becomes part of
// the table name in the test.
const std::vector<Declared> kDeclared = {
    {"bool", Affinity::Numeric, ""},
    {"decimal(10,2)", Affinity::Numeric, ""},
    {"DOUBLE PRECISION", Affinity::Real, ""},
    {"JSONB", Affinity::Numeric, ""},
    {"UUID", Affinity::Numeric, ""},
    {"varchar(255)", Affinity::Text, "text"},
    {"datetime(6)", Affinity::Numeric, "text"},
    {"STRING", Affinity::Numeric, ""},
    {"", Affinity::Blob, "text"},
    {"ANY", Affinity::Numeric, ""},
    {"NUMERIC(10,2)", Affinity::Numeric, ""},
    {"INT", Affinity::Integer, "bigint"},
    {"TINYINT", Affinity::Integer, "bigint"},
    {"UNSIGNED BIG INT", Affinity::Integer, "bigint"},
    {"INT8", Affinity::Integer, "bigint"},
    {"CHARACTER(20)", Affinity::Text, "text"},
    {"VARYING CHARACTER(255)", Affinity::Text, "text"},
    {"NATIVE CHARACTER(70)", Affinity::Text, "text"},
    {"NVARCHAR(100)", Affinity::Text, "text"},
    {"CLOB", Affinity::Text, "text"},
    {"BLOB", Affinity::Blob, "bytea"},
    {"REAL", Affinity::Real, "double precision"},
    {"DOUBLE", Affinity::Real, "double precision"},
    {"FLOAT", Affinity::Real, "double precision"},
    {"DECIMAL(10,5)", Affinity::Numeric, ""},
    {"BOOLEAN", Affinity::Numeric, "smallint"},
    {"DATE", Affinity::Numeric, "text"},
    {"DATETIME", Affinity::Numeric, "text"},
    {"FLOATING POINT", Affinity::Integer, "bigint"},  // "POINT" holds "INT": SQLite's own example
    {"JSON", Affinity::Numeric, "text"},
};

// A storage kind and a value of that kind. The kind also ends the table's name and selects the
// branch in contentCarrier.
struct KindCase {
  std::string kind;
  Bound value;
};

// The carrier the values call for: what SQLite stores for the bound value under the affinity.
std::string contentCarrier(Affinity affinity, const std::string& kind) {
  if (kind == "blob") return "bytea";
  if (kind == "text") return "text";  // "x y" is no number: every affinity keeps it text
  // A column of nulls has no value to judge by, so the affinity alone decides; Real and Numeric
  // share the default.
  if (kind == "null") {
    switch (affinity) {
      case Affinity::Integer: return "bigint";
      case Affinity::Text: return "text";
      case Affinity::Blob: return "bytea";
      default: return "double precision";
    }
  }
  if (affinity == Affinity::Text) return "text";  // 7 and 2.5 are stored as the texts "7" and "2.5"
  // A REAL column stores 7 as 7.0, and 2.5 stays a real under Integer and Numeric too, as no
  // integer equals it. What remains is 7 under Integer, Numeric or Blob, which is kept as an
  // integer.
  if (kind == "real" || affinity == Affinity::Real) return "double precision";
  return "bigint";
}

// The store's own type when it holds the column's values exactly (7 fits a smallint), else the values' carrier.
std::string expectedCarrier(const Declared& declared, const std::string& kind) {
  const std::string content = contentCarrier(declared.affinity, kind);
  // Nulls fit any type, so the store's own type wins when there is one. Without one, the values
  // decide.
  if (declared.mapped.empty() || kind == "null") return declared.mapped.empty() ? content : declared.mapped;
  // A smallint differs from the values' carrier and still holds them: BOOLEAN with 7 stays
  // smallint, while BOOLEAN with 2.5 becomes double precision. For other declared types the
  // values' carrier is the answer either way: DATE with 7 gives bigint, DATE with "x y" gives
  // text.
  const bool integerKept = declared.mapped == "smallint" && content == "bigint";
  return integerKept ? "smallint" : content;
}

// Crosses the 30 declared types with five storage kinds, which makes 150 tables in one database,
// and stages them in a single run with four jobs.
TEST_F(Carriers, EachDeclaredTypeCarriesEachStorageKind) {
  const std::vector<KindCase> kinds = {
      {"integer", std::int64_t{7}}, {"real", 2.5}, {"text", Text{"x y"}}, {"blob", Blob{std::string("\0\xff", 2)}},
      {"null", Null{}}};
  const std::string db = dir.Path("declared.db");
  std::map<std::string, std::string> expected;  // table -> carrier
  {
    // The inner scope ends the SQLite object before the command opens the same file.
    SQLiteFile file(db);
    for (std::size_t d = 0; d < kDeclared.size(); ++d) {
      for (const KindCase& k : kinds) {
        // The index and the kind make the name unique, as in "t12_text"; the declared type itself
        // could not serve, with its blanks and parentheses.
        const std::string table = "t" + std::to_string(d) + "_" + k.kind;
        file.Exec("CREATE TABLE " + table + " (id INTEGER PRIMARY KEY, v " + kDeclared[d].type + ")");
        // Two rows with the same value, so a table holds one storage kind and its carrier has a
        // single cause.
        file.Insert("INSERT INTO " + table + " (v) VALUES (?)", {{k.value}, {k.value}});
        expected[table] = expectedCarrier(kDeclared[d], k.kind);
      }
    }
  }
  const std::string report = dir.Path("report.json");
  const Finished run = stage({"--jobs", "4", "--drop", "--report", report, db});
  EXPECT_EQ(run.Status, 0) << run.Err;
  std::map<std::string, json> tables = tablesOf(report);
  for (const auto& [name, carrier] : expected) {
    const json& table = tables[name];
    // Reads the index back out of the name: the digits between "t" and "_" of "t12_text" give 12.
    const std::size_t d = std::stoul(name.substr(1, name.find('_') - 1));
    SCOPED_TRACE(name + " declared \"" + kDeclared[d].type + "\"");
    EXPECT_EQ(carrierOf(table, "v"), carrier);
    EXPECT_EQ(table["state"], "verified") << table.dump();
    // Affinity stores a number in a REAL column as a real: no integer meets a double precision carrier here.
    EXPECT_EQ(table.value("restore_equal", false), true) << table.dump();
  }
}

// One column `v` of values bound as they are, and what must become of it.
struct MixedCase {
  // One table of the mixed database. An empty carrier marks a case that must be refused; then
  // `refusal` is compared and `restore` is not looked at.
  std::string name;
  std::string declared;
  std::vector<Bound> values;
  std::string carrier;  // empty when refused
  std::string restore;  // "equal", or the reason the restore digest differs
  std::string refusal;  // the message when refused
};

std::vector<MixedCase> mixedCases() {
  // Up to 2^53, which is 9007199254740992, a double holds every integer exactly; 2^53 + 1 is the
  // first it cannot hold.
  const std::int64_t edge = std::int64_t{1} << 53;
  // The cases rely on affinity: 1.5 stays a real in an INTEGER column, and "2024-01-01" stays text
  // in a DATETIME one. With 2^53 and its negative the reals are still exact, so double precision
  // serves; one more and the column needs the envelope. Strings holding a NUL carry an explicit
  // length, since the literal would otherwise end there. The literal after \xff is split because a
  // following "b" would be read as another hex digit.
  return {
      {"int_and_real", "INTEGER", {std::int64_t{1}, 1.5}, "double precision", kOneDouble, ""},
      {"edge_and_real", "NUMERIC", {edge, -edge, 0.5}, "double precision", kTwoDoubles, ""},
      {"beyond_edge_and_real", "NUMERIC", {edge + 1, 0.5}, kEnvelope, "equal", ""},
      {"only_nulls", "REAL", {Null{}}, "double precision", "equal", ""},
      {"text_and_int", "DATETIME", {Text{"2024-01-01"}, std::int64_t{5}}, kEnvelope, "equal", ""},
      {"blob_and_text", "BLOB", {Blob{"\x01"}, Text{"abc"}}, kEnvelope, "equal", ""},
      {"every_kind", "", {std::int64_t{-9}, 0.25, Text{"a\"b\\c\n"}, Blob{std::string("\0", 1)}, Null{}}, kEnvelope,
       "equal", ""},
      {"int64_extremes", "INTEGER",
       {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}, "bigint", "equal", ""},
      {"nul_text", "TEXT", {Text{"ok"}, Text{std::string("a\0b", 3)}, Text{std::string("\0", 1)}}, "", "",
       "cannot be carried: column \"v\": 2 texts PostgreSQL cannot hold, the first in row 2 (row id 2): a NUL byte"},
      {"invalid_utf8", "VARCHAR(10)", {Text{"a\xff" "b"}}, "", "",
       "cannot be carried: column \"v\": 1 text PostgreSQL cannot hold, the first in row 1 (row id 1): bytes that "
       "are not UTF-8"},
      {"nul_beside_integers", "", {std::int64_t{1}, Text{std::string("\0", 1)}}, "", "",
       "cannot be carried: column \"v\": 1 text PostgreSQL cannot hold, the first in row 2 (row id 2): a NUL byte"},
  };
}

// Stages carried and refused tables in one run, to show that a refusal names its column and row
// and leaves the other tables verified.
TEST_F(Carriers, MixedColumnsAreCarriedExactlyAndUnfitTextIsRefused) {
  const std::string db = dir.Path("mixed.db");
  {
    SQLiteFile file(db);
    for (const MixedCase& c : mixedCases()) {
      file.Exec("CREATE TABLE " + c.name + " (v " + c.declared + ")");
      std::vector<std::vector<Bound>> rows;
      // One value per row, so the position in `values` is the row number in a refusal: the second
      // text of nul_text is row 2.
      for (const Bound& value : c.values) rows.push_back({value});
      file.Insert("INSERT INTO " + c.name + " VALUES (?)", rows);
    }
    // The key of a table without row id names the row.
    file.Exec("CREATE TABLE keyed_nul (k TEXT, n INTEGER, v TEXT, PRIMARY KEY (k, n)) WITHOUT ROWID");
    // Inserted with "b" first, but a table without row ids is read in key order: ("a", 1) is row 1
    // and the NUL byte is in row 2. The message gives the key in place of a row id.
    file.Insert("INSERT INTO keyed_nul VALUES (?, ?, ?)",
                {{Text{"b"}, std::int64_t{2}, Text{std::string("\0", 1)}}, {Text{"a"}, std::int64_t{1}, Text{"ok"}}});
  }
  const std::string report = dir.Path("report.json");
  const Finished run = stage({"--report", report, db});
  // One refused table is enough for status 1, although the others are staged and verified.
  EXPECT_EQ(run.Status, 1) << run.Err;
  std::map<std::string, json> tables = tablesOf(report);
  for (const MixedCase& c : mixedCases()) {
    SCOPED_TRACE(c.name);
    const json& table = tables[c.name];
    if (c.carrier.empty()) {
      EXPECT_EQ(table["state"], "refused");
      EXPECT_EQ(table["failure"].value("message", ""), c.refusal);
      // A refused table has no stage entry, since nothing was created for it.
      EXPECT_FALSE(table.contains("stage"));
      continue;
    }
    EXPECT_EQ(carrierOf(table, "v"), c.carrier);
    EXPECT_EQ(table["state"], "verified") << table.dump();
    if (c.restore == "equal") {
      // Equal digests mean that the values restored from PostgreSQL are those read from SQLite,
      // storage kinds included.
      EXPECT_EQ(table["restore_sha256"], table["content_sha256"]);
    } else {
      // The array must hold this one reason and no other.
      EXPECT_EQ(table["restore_differences"], json::array({c.restore}));
    }
  }
  EXPECT_EQ(tables["keyed_nul"]["failure"]["message"],
            "cannot be carried: column \"v\": 1 text PostgreSQL cannot hold, the first in row 2 (k=\"b\", n=2): a NUL "
            "byte");
  EXPECT_EQ(tables["keyed_nul"]["failure"]["row"], 2);
  // Refusals are known before anything is staged: the summary names each.
  EXPECT_NE(run.Out.find("refused: table nul_text, column \"v\", row 2: cannot be carried"), std::string::npos)
      << run.Out;
  // What PostgreSQL holds for the column of every kind: the value envelope.
  const std::string stage = tables["every_kind"]["stage"];
  // The column has no declared type, so SQLite stored the values unchanged. An integer is written
  // as decimal text, a real as the hex of its 64 bits (0.25 is 3fd0000000000000), text as a JSON
  // string and a blob in base64, where one zero byte is AA==. A null gets no envelope and stays
  // NULL, hence the empty last row. Sorting by the source ordinal restores the order of insertion.
  EXPECT_EQ(schema.Text("SELECT v FROM " + schema.Q(stage) + " ORDER BY _zem_backup_source_ordinal"),
            "ZEM-SQLITE-V1:{\"t\":\"integer\",\"v\":\"-9\"}|\nZEM-SQLITE-V1:{\"t\":\"real\",\"v\":\"3fd0000000000000\"}|\n"
            "ZEM-SQLITE-V1:{\"t\":\"text\",\"v\":\"a\\\"b\\\\c\\n\"}|\nZEM-SQLITE-V1:{\"t\":\"blob\",\"v\":\"AA==\"}|\n|\n");
}

// Two tables with two columns each that cannot be carried, and one that can.
std::string refusingDatabase(const TempDir& dir) {
  const std::string db = dir.Path("refusing.db");
  SQLiteFile file(db);
  file.Exec("CREATE TABLE a (x TEXT, y TEXT, z INTEGER)");
  // In x the bad text is in row 2, in y in row 1, so the order of columns and the order of rows
  // disagree. A lone \xc3 starts a two-byte sequence that never ends.
  file.Insert("INSERT INTO a VALUES (?, ?, ?)",
              {{Text{"fine"}, Text{"\xc3"}, std::int64_t{1}}, {Text{std::string("\0", 1)}, Text{"ok"}, std::int64_t{2}}});
  file.Exec("CREATE TABLE b (p BLOB, q)");
  // Text bound into a BLOB column stays text, so p is checked as text too; \xfe occurs in no UTF-8
  // sequence.
  file.Insert("INSERT INTO b VALUES (?, ?)", {{Text{"\xfe"}, Text{std::string("x\0", 2)}}});
  file.AddNumberedTable("good", 3);
  return db;
}

// Two columns fail in each bad table, and one message must name both, so a user can repair the
// data after a single run.
TEST_F(Carriers, EveryColumnThatCannotBeCarriedIsReportedInOneRun) {
  const std::string db = refusingDatabase(dir);
  struct RunCase {
    std::vector<std::string> args;
    int status;
    std::string goodState;
    std::string goodFate;
  };
  // The three runs differ in what happens to the good table. Plain staging verifies and keeps it.
  // With --publish the refusals hold everything back, and it is not even staged. Adding
  // --skip-failing publishes it alone. The status is 1 in each case, because refused tables
  // remain.
  const std::vector<RunCase> runs = {
      {{}, 1, "verified", "kept"},
      {{"--publish"}, 1, "not staged", "none"},
      {{"--publish", "--skip-failing"}, 1, "verified", "published"},
  };
  for (const RunCase& r : runs) {
    SCOPED_TRACE(testing::PrintToString(r.args));
    const std::string report = dir.Path("report.json");
    std::vector<std::string> args = r.args;
    args.insert(args.end(), {"--report", report, db});
    const Finished run = stage(args);
    EXPECT_EQ(run.Status, r.status) << run.Err;
    std::map<std::string, json> tables = tablesOf(report);
    EXPECT_EQ(tables["a"]["state"], "refused");
    EXPECT_EQ(tables["a"]["failure"]["message"],
              "cannot be carried: column \"x\": 1 text PostgreSQL cannot hold, the first in row 2 (row id 2): a NUL "
              "byte; column \"y\": 1 text PostgreSQL cannot hold, the first in row 1 (row id 1): bytes that are not "
              "UTF-8");
    // The failure's column is the first in table order, x, although the bad text in y lies in an
    // earlier row.
    EXPECT_EQ(tables["a"]["failure"]["column"], "x");
    EXPECT_EQ(tables["b"]["failure"]["message"],
              "cannot be carried: column \"p\": 1 text PostgreSQL cannot hold, the first in row 1 (row id 1): bytes "
              "that are not UTF-8; column \"q\": 1 text PostgreSQL cannot hold, the first in row 1 (row id 1): a "
              "NUL byte");
    EXPECT_EQ(tables["good"]["state"], r.goodState);
    EXPECT_EQ(tables["good"]["fate"], r.goodFate);
    const bool published = r.goodFate == "published";
    // Compares the schema's full list of tables: a kept stage table must not count as published,
    // and a published run must leave nothing besides "good".
    EXPECT_EQ(schema.Tables() == std::vector<std::string>{"good"}, published) << testing::PrintToString(schema.Tables());
    // Dropping what this run left gives the next one an empty schema. The stage table's name is
    // known from the report alone.
    if (r.goodFate == "kept") schema.Exec("DROP TABLE " + schema.Q(tables["good"]["stage"]));
    if (published) schema.Exec("DROP TABLE " + schema.Q("good"));
  }
}

// `text` with every run of blanks made one blank: the plan's columns without their padding.
std::string unpadded(const std::string& text) {
  std::string out;
  for (char c : text) {
    // A blank is dropped when the last character kept is a blank: "a   b" becomes "a b". Line ends
    // are kept, so the expected lines can include theirs.
    if (c != ' ' || out.empty() || out.back() != ' ') out += c;
  }
  return out;
}

TEST_F(Carriers, PlanIsPrintedWithoutTouchingPostgreSQL) {
  const std::string db = refusingDatabase(dir);
  // Nothing answers at this address: a run that connected would fail with 3.
  const EnvChanges nowhere = {{"QARN_SYNC_TARGET_DATABASE_DSN", "host=/nonexistent connect_timeout=1"}};
  // Calls RunStage directly, without the --schema that stage() adds: a plan needs no target.
  const Finished refused = RunStage({"--plan", db}, nowhere);
  EXPECT_EQ(refused.Status, 1) << refused.Err;
  const std::string plan = unpadded(refused.Out);
  // The parts are the columns of the plan: table, column, declared type, kinds, values found,
  // carrier and reason. For b.q no type was declared, so "(none)" is shown, and "-" stands where
  // no carrier is possible.
  for (const char* line : {"table column declared kinds found carrier why\n",
                           "good amount REAL real 3 double precision reals only\n",
                           "a z INTEGER integer 2 (1 to 2) bigint integers only\n",
                           "b q (none) text 1 - 1 text PostgreSQL cannot hold, the first with a NUL byte\n",
                           "cannot carry: table a, column \"y\": 1 text PostgreSQL cannot hold, the first in row 1 "
                           "(row id 1): bytes that are not UTF-8\n"}) {
    EXPECT_NE(plan.find(line), std::string::npos) << line << " in\n" << refused.Out;
  }

  // Naming a table limits the plan to it, so the status is 0 although two other tables in the same
  // file cannot be carried.
  const Finished good = RunStage({"--plan", db, "good"}, nowhere);
  EXPECT_EQ(good.Status, 0) << good.Err;
  EXPECT_NE(unpadded(good.Out).find("good id INTEGER integer 3 (1 to 3) bigint integers only\n"), std::string::npos)
      << good.Out;
  EXPECT_EQ(good.Out.find("table a"), std::string::npos) << good.Out;
}

// Separates two ways an asked-for carrier can fail: a request that makes no sense is a usage error
// with status 2, while a type that does not fit the data is found during staging and gives status
// 1.
TEST_F(Carriers, CarrierAskedForOnTheCommandLine) {
  const std::string db = dir.Path("asked.db");
  {
    SQLiteFile file(db);
    file.Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, flag BOOLEAN, doc JSON, big INTEGER, label TEXT)");
    // The JSON text has two blanks after the colon. A jsonb column does not keep them, and the
    // table is still expected to be verified.
    file.Insert("INSERT INTO t VALUES (?, ?, ?, ?, ?)",
                {{std::int64_t{1}, std::int64_t{1}, Text{R"({"a":  1})"}, std::int64_t{70000}, Text{"x"}}});
  }
  struct AskCase {
    std::vector<std::string> carriers;
    int status;
    std::string outcome;  // the table's state, or the usage error
  };
  // "T.DOC" shows that table and column names match without regard to case. 70000 lies above
  // 32767, the largest smallint, and label holds a text where bigint was asked for.
  const std::vector<AskCase> cases = {
      {{"t.flag=smallint", "T.DOC=jsonb"}, 0, "verified"},
      // A value the carrier cannot hold is refused by the staging, at its row, as a declared type's would be.
      {{"t.big=smallint"}, 1, "parse integer: parsing \"70000\": value out of range"},
      {{"t.label=bigint"}, 1, "SQLite dynamic type \"text\" is incompatible with projected column t.label (INTEGER)"},
      {{"t.label=varchar"}, 2, "type \"varchar\" is none of"},
      {{"t=text"}, 2, "not TABLE.COLUMN=TYPE"},
      {{"u.label=text"}, 2, "--carrier u.label: no such table"},
      {{"t.nothing=text"}, 2, "--carrier t.nothing: no such column"},
  };
  for (const AskCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.carriers));
    const std::string report = dir.Path("report.json");
    // A leftover report from the case before could otherwise be read as this run's.
    std::remove(report.c_str());
    std::vector<std::string> args{"--drop", "--report", report};
    // The option is given once per column, not as a list.
    for (const std::string& carrier : c.carriers) args.insert(args.end(), {"--carrier", carrier});
    args.push_back(db);
    const Finished run = stage(args);
    EXPECT_EQ(run.Status, c.status) << run.Err;
    if (c.status == 2) {
      // A usage error is looked for on standard error and not in a report, and a fragment of the
      // message is enough here.
      EXPECT_NE(run.Err.find(c.outcome), std::string::npos) << run.Err;
      continue;
    }
    json table = tablesOf(report)["t"];
    if (c.status == 0) {
      EXPECT_EQ(table["state"], c.outcome) << table.dump();
      EXPECT_EQ(carrierOf(table, "flag"), "smallint");
      EXPECT_EQ(carrierOf(table, "doc"), "jsonb");
    } else {
      // For status 1 the whole message must match, not just a part of it.
      EXPECT_EQ(table["failure"]["message"], c.outcome);
    }
  }
}

// Checks how index definitions are rewritten for the types their columns got, and that objects
// which cannot follow are listed with a reason while the run still succeeds.
TEST_F(Carriers, IndexesFollowTheCarriersOfTheirColumns) {
  const std::string db = dir.Path("indexes.db");
  {
    SQLiteFile file(db);
    // A NOCASE collation on an integer column changes nothing in its order, so the index made from
    // this constraint is expected to be plain.
    file.Exec("CREATE TABLE u (b INTEGER, t TEXT, UNIQUE (b COLLATE NOCASE))");
    file.Exec("INSERT INTO u VALUES (1, 'A'), (2, 'b')");
    file.Exec("CREATE INDEX u_t ON u (t COLLATE NOCASE)");
    file.Exec("CREATE TABLE p (x INTEGER, y TEXT)");
    file.Exec("INSERT INTO p VALUES (1, 'a'), (2, 'b')");
    // The same kind of condition twice: here it compares an integer column with a text, which
    // PostgreSQL would reject for bigint, so the index is not carried. In p_y the compared column
    // is text, and the condition is kept.
    file.Exec("CREATE INDEX p_x ON p (x) WHERE x <> 'a'");
    file.Exec("CREATE INDEX p_y ON p (x) WHERE y <> 'a'");
    file.Exec("CREATE TABLE Foo (x TEXT)");
    // The trigger spells the table "fOO", so it must be matched to Foo without regard to case.
    file.Exec("CREATE TRIGGER tr AFTER INSERT ON fOO BEGIN SELECT 1; END");
  }
  const std::string report = dir.Path("report.json");
  const Finished run = stage({"--publish", "--report", report, db});
  ASSERT_EQ(run.Status, 0) << run.Err << run.Out;
  const json doc = json::parse(ReadText(report));
  std::map<std::string, std::string> created, notCarried;
  for (const json& index : doc["indexes"]) created[index["name"]] = index["sql"];
  for (const json& object : doc["not_carried"]) notCarried[object["name"]] = object["reason"];
  // This is the name SQLite itself gives to the index behind the UNIQUE constraint; it is kept in
  // PostgreSQL.
  EXPECT_EQ(created["sqlite_autoindex_u_1"],
            "CREATE UNIQUE INDEX \"sqlite_autoindex_u_1\" ON \"" + schema.Name() + "\".\"u\" (\"b\")");
  // On a text column NOCASE does matter, and the index is built on a translate() expression that
  // stands in for it.
  EXPECT_NE(created["u_t"].find("translate(\"t\""), std::string::npos) << created["u_t"];
  EXPECT_NE(created["p_y"].find("WHERE \"y\" <> 'a'"), std::string::npos) << created["p_y"];
  EXPECT_EQ(notCarried["p_x"], "its condition compares column \"x\", carried as bigint, with a text");
  EXPECT_EQ(notCarried["tr"], "triggers are not carried");

  // With one table named, the list must hold that table's trigger alone: p_x is in the same file
  // but is not mentioned. The trigger's own spelling "fOO" is reported, not the table's "Foo".
  const Finished named = stage({"--drop", "--report", report, db, "Foo"});
  EXPECT_EQ(named.Status, 0) << named.Err;
  EXPECT_EQ(json::parse(ReadText(report))["not_carried"],
            json::parse(R"([{"name":"tr","type":"trigger","table":"fOO","reason":"triggers are not carried"}])"));
}

TEST_F(Carriers, TableKeyedByAnUnknownCollationIsRefusedAlone) {
  const std::string db = dir.Path("collation.db");
  {
    SQLiteFile file(db);
    // A collation is registered per SQLite connection and not stored in the file, so the command,
    // opening the file itself, does not have this one.
    file.AddCollation("reverse");
    // Without row ids the table is stored in the order of its key, and that order depends on the
    // collation. This makes the whole table unreadable, not just a column.
    file.Exec("CREATE TABLE odd (k TEXT COLLATE reverse PRIMARY KEY, v TEXT) WITHOUT ROWID");
    file.Exec("INSERT INTO odd VALUES ('a', 'x'), ('b', 'y')");
    file.AddNumberedTable("good", 2);
  }
  const std::string report = dir.Path("report.json");
  const Finished run = stage({"--drop", "--report", report, db});
  EXPECT_EQ(run.Status, 1) << run.Err;
  std::map<std::string, json> tables = tablesOf(report);
  EXPECT_EQ(tables["odd"]["state"], "refused");
  EXPECT_EQ(tables["odd"]["failure"]["message"],
            "cannot be read: its key uses the collation \"reverse\", which this reader does not know: its rows have "
            "no order here");
  // The refusal stays with its table: the ordinary one in the same file is still staged and
  // verified.
  EXPECT_EQ(tables["good"]["state"], "verified");
}

}  // namespace
}  // namespace cmdtest
