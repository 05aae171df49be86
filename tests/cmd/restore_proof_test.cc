// The proof of a restore digest, without a server: which integers a double
// precision column holds exactly, and ProveRestore on SQLite files given the
// restore digest PostgreSQL would give, a wrong one, and values PostgreSQL
// cannot hold as they are (named by column, row and key across pages).

#include "cmd/qarn-stage/restore_proof.h"

#include <gtest/gtest.h>

#include <bit>
#include <limits>

#include "internal/protocol/hash.h"
#include "tests/cmd/command_support.h"

namespace cmdtest {
namespace {

using qarnstage::ExactDouble;

// Up to this magnitude a double holds every integer. The next one up, 9007199254740993, is the
// first it cannot hold, and the tests use it as their smallest failing value.
constexpr std::int64_t kTwo53 = std::int64_t{1} << 53;

// Checks the conversion at the points where the gap between neighbouring doubles grows. Above 2^53
// the gap is 2, so kTwo53 + 2 is held and kTwo53 + 1 is not. From 2^60 it is 256, so adding 1 is
// refused. Just below 2^63 it is 1024: most - 1023 is 2^63 - 1024 and fits, while most - 511 is
// 2^63 - 512, halfway to 2^63. The least value is a power of two with a sign, hence exact.
TEST(ExactDouble, HoldsOnlyIntegersThatADoubleIsExactly) {
  const std::int64_t most = std::numeric_limits<std::int64_t>::max();
  const std::int64_t least = std::numeric_limits<std::int64_t>::min();
  const struct {
    std::int64_t value;
    std::optional<double> real;
  } cases[] = {
      {0, 0.0},
      {-1, -1.0},
      {kTwo53, 0x1p53},
      {kTwo53 - 1, 0x1p53 - 1},
      {-kTwo53, -0x1p53},
      {kTwo53 + 1, std::nullopt},
      {-kTwo53 - 1, std::nullopt},
      {kTwo53 + 2, 0x1p53 + 2},
      {std::int64_t{1} << 60, 0x1p60},
      {(std::int64_t{1} << 60) + 1, std::nullopt},
      {most - 1023, 0x1p63 - 1024},  // the largest double below 2^63
      {most - 511, std::nullopt},
      {most, std::nullopt},           // rounds to 2^63, beyond int64
      {least, -0x1p63},
      {least + 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::optional<double> real = ExactDouble(c.value);
    // Compares the optionals whole, so a value that should be refused must give nullopt, not
    // merely a nearby double.
    EXPECT_EQ(real, c.real);
    if (real) {
      // Comparing as double would round the integer first and could hide a loss. A long double
      // with a 64-bit significand, as on x86-64, holds both sides exactly.
      EXPECT_EQ(static_cast<long double>(*real), static_cast<long double>(c.value));
    }
  }
}

// Holds one SQLite file that goes through two phases: a test first writes its tables through
// `file`, then calls manifest(), which closes the writer and opens the same path as a source.
// prove() dereferences that source, so at least one manifest() call must come before it.
class RestoreProof : public testing::Test {
 protected:
  // The manifest of `table` in the file written so far.
  protocol::TableManifest manifest(const std::string& table) {
    // Only the first call switches from writing to reading. Later calls search the catalog read
    // then, so a table has to be written before the first manifest() of its test.
    if (!source) {
      file.Close();
      auto opened = sqlitesource::Source::Open(db);
      EXPECT_TRUE(opened.has_value()) << opened.error().message();
      source = std::move(*opened);
      auto catalog = source->ReadCatalog(platform::Context::Background());
      EXPECT_TRUE(catalog.has_value()) << catalog.error().message();
      tables = catalog->Tables;
    }
    for (const protocol::TableManifest& m : tables) {
      if (m.Name == table) return m;
    }
    // A fatal assertion needs a function returning void, so a missing table is recorded as a
    // failure and an empty manifest goes back to the caller.
    ADD_FAILURE() << "no table " << table;
    return {};
  }

  // The default of two rows a page makes the four-row tables span two pages, so a proof has to
  // carry its digest and row count from one page to the next. No carriers are passed here; a test
  // that needs them calls ProveRestore itself.
  std::expected<std::vector<std::string>, qarnstage::Failure> prove(const protocol::TableManifest& table,
                                                                    const std::string& restoreDigest,
                                                                    std::int64_t pageRows = 2) {
    return qarnstage::ProveRestore(platform::Context::Background(), *source, table, restoreDigest, pageRows);
  }

  // The order of these members matters: the path is built from the directory and the writer from
  // the path. Destruction runs in reverse, so the source and the writer are gone before the
  // directory object.
  TempDir dir;
  const std::string db = dir.Path("source.db");
  SQLiteFile file{db};
  // Null until the first manifest() call.
  std::unique_ptr<sqlitesource::Source> source;
  std::vector<protocol::TableManifest> tables;
};

TEST_F(RestoreProof, AcceptsExactlyTheDigestOfPostgreSQLsForms) {
  file.Exec("CREATE TABLE qarn_space_rooms (id INTEGER PRIMARY KEY, rooms_area NUMERIC, note TEXT)");
  // Two of the four areas change form, the integers 3 and 2^53. The value 2.5 is a real already
  // and the null stays null, so the proof below reports 2 integers.
  file.Insert("INSERT INTO qarn_space_rooms VALUES (?, ?, ?)",
              {{std::int64_t{1}, std::int64_t{3}, Text{"a"}},
               {std::int64_t{2}, 2.5, Null{}},
               {std::int64_t{3}, Null{}, Text{"b"}},
               {std::int64_t{4}, kTwo53, Text{"c"}}});
  file.Exec("CREATE TABLE sys_auth_api_clients (id INTEGER PRIMARY KEY, api_clients_scopes JSON)");
  // Documents 1 and 4 change: the first gains a space after its comma, the last has its keys
  // reordered and 1e2 written as 100, while 1.50 keeps its zero. "[1]" is already in PostgreSQL's
  // form and the null is no document, which leaves a count of 2.
  file.Insert("INSERT INTO sys_auth_api_clients VALUES (?, ?)",
              {{std::int64_t{1}, Text{R"(["backup","schema:read"])"}},
               {std::int64_t{2}, Text{"[1]"}},
               {std::int64_t{3}, Null{}},
               {std::int64_t{4}, Text{R"({"b":1.50,"a":1e2})"}}});
  const protocol::TableManifest rooms = manifest("qarn_space_rooms");
  const protocol::TableManifest clients = manifest("sys_auth_api_clients");

  // What PostgreSQL gives back: the integers as reals, the documents in its text.
  const auto real = [](protocol::Hasher& h, double value) { protocol::HashReal(h, std::bit_cast<std::uint64_t>(value)); };
  // The digest starts from the table's name and columns and then takes the values row by row, in
  // column order. A value hashed out of turn or as another type gives another digest, which is why
  // the areas 3 and 2^53 go in as reals but the ids as integers.
  protocol::Hasher roomsRestored = protocol::NewTableHasher(rooms.Name, rooms.Columns);
  protocol::HashInteger(roomsRestored, 1);
  real(roomsRestored, 3.0);
  protocol::HashText(roomsRestored, "a");
  protocol::HashInteger(roomsRestored, 2);
  real(roomsRestored, 2.5);
  protocol::HashNull(roomsRestored);
  protocol::HashInteger(roomsRestored, 3);
  protocol::HashNull(roomsRestored);
  protocol::HashText(roomsRestored, "b");
  protocol::HashInteger(roomsRestored, 4);
  real(roomsRestored, 0x1p53);
  protocol::HashText(roomsRestored, "c");
  protocol::Hasher clientsRestored = protocol::NewTableHasher(clients.Name, clients.Columns);
  protocol::HashInteger(clientsRestored, 1);
  protocol::HashText(clientsRestored, R"(["backup", "schema:read"])");
  protocol::HashInteger(clientsRestored, 2);
  protocol::HashText(clientsRestored, "[1]");
  protocol::HashInteger(clientsRestored, 3);
  protocol::HashNull(clientsRestored);
  protocol::HashInteger(clientsRestored, 4);
  protocol::HashText(clientsRestored, R"({"a": 100, "b": 1.50})");

  auto proven = prove(rooms, protocol::SumHex(roomsRestored));
  ASSERT_TRUE(proven.has_value()) << proven.error().Text();
  EXPECT_EQ(*proven, (std::vector<std::string>{
                         R"(double precision column "rooms_area": 2 integers as reals, proven exact)"}));
  // Three rows a page leaves a last page with a single row, so a short page is covered too.
  proven = prove(clients, protocol::SumHex(clientsRestored), 3);
  ASSERT_TRUE(proven.has_value()) << proven.error().Text();
  EXPECT_EQ(*proven, (std::vector<std::string>{
                         R"(jsonb column "api_clients_scopes": 2 documents in PostgreSQL's text, proven the same JSON value)"}));

  // A read started early, while the staging reads its table back, proves alike.
  qarnstage::RestoreProof early(platform::Context::Background(), *source, clients, 1);
  early.Start();
  // The restore digest comes first and the content digest second. Both are plain hex strings, so
  // the compiler would not notice them swapped.
  proven = early.Of(protocol::SumHex(clientsRestored), clients.ContentSHA256);
  ASSERT_TRUE(proven.has_value()) << proven.error().Text();
  EXPECT_EQ(proven->size(), 1u);
  // A cancelled run proves nothing.
  auto [cancelled, cancel] = platform::WithCancel(platform::Context::Background());
  cancel();
  // The digest passed is the correct one, so the cancellation alone accounts for the failure.
  const auto stopped = qarnstage::ProveRestore(cancelled, *source, clients, protocol::SumHex(clientsRestored), 3);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_NE(stopped.error().Message.find(platform::kCanceled), std::string::npos) << stopped.error().Message;

  // Equal digests need no proof, also when the read has started; any other digest is refused.
  qarnstage::RestoreProof unneeded(platform::Context::Background(), *source, clients, 1);
  unneeded.Start();
  // With both digests equal the answer is success with an empty list of differences, which callers
  // must tell apart from a refusal.
  proven = unneeded.Of(clients.ContentSHA256, clients.ContentSHA256);
  ASSERT_TRUE(proven.has_value());
  EXPECT_TRUE(proven->empty());
  proven = prove(clients, clients.ContentSHA256);
  ASSERT_TRUE(proven.has_value());
  EXPECT_TRUE(proven->empty());
  // Both wrong digests belong to the other table. The message must still quote the digest computed
  // from this table's own values, which shows that it does not depend on the digest handed in.
  for (const std::string& wrong : {rooms.ContentSHA256, protocol::SumHex(roomsRestored)}) {
    const auto refused = prove(clients, wrong);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Text(),
              "restore digest " + wrong + " differs from " + protocol::SumHex(clientsRestored) +
                  ", the digest of PostgreSQL's forms of the source values: a value came back changed");
  }
}

TEST_F(RestoreProof, FollowsTheCarrierEachColumnWasStagedIn) {
  file.Exec("CREATE TABLE shop_item (id INTEGER PRIMARY KEY, price DECIMAL(10,2), tags JSON, mixed)");
  // The price 20 is stored as an integer and 19.99 as a real, so one price changes form. One tags
  // document changes, since its keys are reordered, while "[]" stays as it is.
  file.Insert("INSERT INTO shop_item VALUES (?, ?, ?, ?)",
              {{std::int64_t{1}, 19.99, Text{R"({"b":1,"a":2})"}, Text{"x"}},
               {std::int64_t{2}, std::int64_t{20}, Text{"[]"}, std::int64_t{5}}});
  const protocol::TableManifest item = manifest("shop_item");
  // The carriers override what the declared types would give. `mixed` is staged as text, yet the
  // digest below takes its values as the text "x" and the integer 5 they were, so it adds no
  // difference.
  const pgstore::StageOptions carriers{{{"price", "double precision"}, {"tags", "jsonb"}, {"mixed", "text", true}}};
  const auto real = [](protocol::Hasher& h, double value) { protocol::HashReal(h, std::bit_cast<std::uint64_t>(value)); };
  protocol::Hasher restored = protocol::NewTableHasher(item.Name, item.Columns);
  protocol::HashInteger(restored, 1);
  real(restored, 19.99);
  protocol::HashText(restored, R"({"a": 2, "b": 1})");
  protocol::HashText(restored, "x");
  protocol::HashInteger(restored, 2);
  real(restored, 20.0);
  protocol::HashText(restored, "[]");
  protocol::HashInteger(restored, 5);

  const auto proven = qarnstage::ProveRestore(platform::Context::Background(), *source, item,
                                              protocol::SumHex(restored), 1, carriers);
  ASSERT_TRUE(proven.has_value()) << proven.error().Text();
  // A count of one has its own wording, "1 integer as a real" and "1 document", unlike the plural
  // forms in the other tests.
  EXPECT_EQ(*proven,
            (std::vector<std::string>{R"(double precision column "price": 1 integer as a real, proven exact)",
                                      R"(jsonb column "tags": 1 document in PostgreSQL's text, proven the same JSON value)"}));
  // Without the carriers, the declared types' own: nothing of this table changes form.
  const auto unexplained = prove(item, protocol::SumHex(restored));
  ASSERT_FALSE(unexplained.has_value());
  // The same digest that was just proven is now refused, because the proof knows of no column
  // whose values could have changed form.
  EXPECT_TRUE(unexplained.error().Message.ends_with("and no column explains it: a value came back changed"));
}

// Whether the proof's read is worth starting before the restore digest is
// known: only a counted value that comes back in another form makes it so.
TEST(RestoreForms, OnlyCountedValuesThatChangeFormMakeTheReadWorthStarting) {
  // Built by hand, as the decision needs only column types and counts, not a database. Column j is
  // declared TEXT, so it is jsonb only where the options below say so.
  const protocol::TableManifest table{.Name = "t",
                                      .Columns = {{.Name = "d", .DeclaredType = "REAL"},
                                                  {.Name = "j", .DeclaredType = "TEXT"},
                                                  {.Name = "x", .DeclaredType = "INTEGER"}}};
  const pgstore::StageOptions jsonb{{{"j", "jsonb"}}};
  // The counts are matched to columns by position, so they must follow the order d, j, x of the
  // manifest.
  const auto counts = [](sqlitesource::ColumnContent d, sqlitesource::ColumnContent j,
                         sqlitesource::ColumnContent x) { return sqlitesource::TableContent{{d, j, x}}; };
  // Counts say nothing of how a document is written, so five texts in a jsonb column are enough to
  // start the read even if each might come back unchanged. The same five texts in a text column
  // are not. One integer in the double column is enough under either set of forms, whereas nulls,
  // reals there and integers in x are not.
  const struct {
    const char* what;
    sqlitesource::TableContent content;
    bool withJsonb;   // j staged as jsonb
    bool asDeclared;  // j staged as text
  } cases[] = {
      {"reals only in the double column, text in the jsonb one", counts({.Reals = 5}, {.Texts = 5}, {}), true, false},
      {"an integer in the double column", counts({.Integers = 1, .Reals = 4}, {}, {}), true, true},
      {"reals and nulls only, no text for jsonb", counts({.Nulls = 2, .Reals = 3}, {.Nulls = 5}, {.Integers = 5}),
       false, false},
      {"integers in a bigint column only", counts({}, {}, {.Integers = 9}), false, false},
  };
  const qarnstage::RestoreForms withJsonb(table, jsonb);
  const qarnstage::RestoreForms asDeclared(table);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(withJsonb.AnyValueChangesForm(c.content), c.withJsonb);
    EXPECT_EQ(asDeclared.AnyValueChangesForm(c.content), c.asDeclared);
  }
}

TEST_F(RestoreProof, ADifferenceNoColumnCanCauseIsRefusedUnread) {
  file.Exec("CREATE TABLE plain (v TEXT)");
  file.Insert("INSERT INTO plain VALUES (?)", {{Text{"x"}}});
  const protocol::TableManifest plain = manifest("plain");
  const std::string other(64, 'a');
  const auto refused = prove(plain, other);
  ASSERT_FALSE(refused.has_value());
  // This message quotes the content digest, not a recomputed one as in the refusal of a table with
  // columns that change form.
  EXPECT_EQ(refused.error().Text(), "restore digest " + other + " differs from the content digest " +
                                        plain.ContentSHA256 + ", and no column explains it: a value came back changed");
}

TEST_F(RestoreProof, NamesTheFirstValuePostgreSQLCannotHold) {
  file.Exec("CREATE TABLE qarn_space_rooms (id INTEGER PRIMARY KEY, rooms_area NUMERIC)");
  // Row 3 is still exact, while rows 4 and 5 both fail, so the earlier one must be named. Row 4 is
  // the second row of the second page, which shows that rows are numbered through the whole table
  // and not within a page. The ids are multiples of ten so that a key cannot be mistaken for a row
  // number.
  file.Insert("INSERT INTO qarn_space_rooms VALUES (?, ?)",
              {{std::int64_t{10}, std::int64_t{1}}, {std::int64_t{20}, 1.5}, {std::int64_t{30}, kTwo53},
               {std::int64_t{40}, kTwo53 + 1}, {std::int64_t{50}, std::numeric_limits<std::int64_t>::max()}});
  // This table declares no primary key, so its failure names the column and row alone.
  file.Exec("CREATE TABLE qarn_space_areas (areas_area)");
  file.Insert("INSERT INTO qarn_space_areas VALUES (?)",
              {{std::int64_t{7}}, {std::numeric_limits<std::int64_t>::max()}});
  file.Exec(
      "CREATE TABLE sys_auth_api_clients (a TEXT, b INTEGER, api_clients_scopes JSON, PRIMARY KEY (a, b)) "
      "WITHOUT ROWID");
  file.Insert("INSERT INTO sys_auth_api_clients VALUES (?, ?, ?)",
              {{Text{"x"}, std::int64_t{1}, Text{R"({"role":"admin"})"}},
               {Text{"x"}, std::int64_t{2}, Text{R"({"role":"admin","role":"guest"})"}},
               {Text{"y \"q\""}, std::int64_t{1}, Text{R"({"a":"\u0000"})"}}});
  file.Exec("CREATE TABLE qarn_space_room_virtuals (k BLOB PRIMARY KEY, room_virtuals_members JSON)");
  // The document is a whole array of five bytes followed by a stray comma. Offsets count from
  // zero, so the comma is at byte 5. The blob key is reported in hex.
  file.Insert("INSERT INTO qarn_space_room_virtuals VALUES (?, ?)", {{Blob{"\x01\xff"}, Text{R"(["a"],)"}}});

  const struct {
    std::string table;
    std::string failure;
  } cases[] = {
      {"qarn_space_rooms",
       R"(column "rooms_area", row 4, key (id)=(40): integer 9007199254740993 is not exactly a double precision value)"},
      {"qarn_space_areas", R"(column "areas_area", row 2: integer 9223372036854775807 is not exactly a double )"
                           "precision value"},
      {"sys_auth_api_clients",
       R"(column "api_clients_scopes", row 2, key (a, b)=("x", 2): jsonb drops duplicate key "role")"},
      {"qarn_space_room_virtuals",
       R"(column "room_virtuals_members", row 1, key (k)=(x'01ff'): not JSON: text after the value at byte 5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    const protocol::TableManifest table = manifest(c.table);
    // The expected failures name a value and never the digest: a value that cannot be held is
    // reported ahead of any mismatch.
    const auto refused = prove(table, std::string(64, '0'));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Text(), c.failure);
  }
}

}  // namespace
}  // namespace cmdtest
