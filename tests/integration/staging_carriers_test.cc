// Stagings whose caller chooses the carrier of some columns: the stage table,
// the projection of every value and the read-back all take the chosen type,
// so that the restore digest proves each value in it, and a carrier that
// cannot be is refused before anything is created.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/pgstore/names.h"
#include "tests/integration/staging_support.h"

namespace stagetest {
namespace {

using pgstore::ColumnCarrier;
using pgstore::StageOptions;

// Each entry of values becomes one row, its index serving as the id, and the whole case goes
// through one staging. The expectations cover three views of column "x": its type in the catalog,
// its printed values, and the digest taken from the read-back.
struct CarriedCase {
  std::string name;
  std::string table;
  std::string declared;  // of column "x"
  ColumnCarrier carrier;
  std::vector<SQLiteValue> values;
  std::string storedType;            // format_type of "x" in the stage table
  std::vector<std::string> stored;   // "x" as PostgreSQL prints it, in row order
  // False does not mean a failed staging: the table is still staged, but a value comes back in
  // another kind or spelling. Int 20 held as double precision is read back as a real, so the
  // restore digest differs from the manifest's.
  bool sameDigest = true;            // the restore digest equals the content digest
};

std::vector<CarriedCase> carriedCases() {
  // The third member asks for the value envelope, which writes the kind beside the value as JSON
  // text. One text column can then keep an integer, a real, a text and a blob apart. A null stays
  // a plain NULL, and an empty text has a "t" but no "v".
  const ColumnCarrier envelope{"x", "text", true};
  // Several values are picked for what a carrier could lose. 9007199254740993 is 2^53 + 1, which
  // no double can represent, so it survives only in the envelope. jsonb prints "[1,2]" as "[1,
  // 2]", so that text changes and its digest with it.
  return {
      {"mixed kinds in the envelope",
       "shop",
       "DECIMAL(10,2)",
       envelope,
       {Int("20"), Real("4033fd70a3d70a3d"), Text("19.99"), Blob("AAH/"), Null(), Text("")},
       "text",
       {"ZEM-SQLITE-V1:{\"t\":\"integer\",\"v\":\"20\"}", "ZEM-SQLITE-V1:{\"t\":\"real\",\"v\":\"4033fd70a3d70a3d\"}",
        "ZEM-SQLITE-V1:{\"t\":\"text\",\"v\":\"19.99\"}", "ZEM-SQLITE-V1:{\"t\":\"blob\",\"v\":\"AAH/\"}", "NULL",
        "ZEM-SQLITE-V1:{\"t\":\"text\"}"},
       true},
      {"integers beyond 2^53 beside reals",
       "shop",
       "NUMERIC",
       envelope,
       {Int("9007199254740993"), Real("3ff0000000000000")},
       "text",
       {"ZEM-SQLITE-V1:{\"t\":\"integer\",\"v\":\"9007199254740993\"}",
        "ZEM-SQLITE-V1:{\"t\":\"real\",\"v\":\"3ff0000000000000\"}"},
       true},
      {"reals in a column whose declared type is refused",
       "shop",
       "DECIMAL(10,2)",
       {"x", "double precision"},
       {Real("4033fd70a3d70a3d"), Null()},
       "double precision",
       {"19.99", "NULL"},
       true},
      {"integers as doubles: they come back as reals",
       "shop",
       "NUMERIC(10,2)",
       {"x", "double precision"},
       {Int("20"), Real("4033fd70a3d70a3d")},
       "double precision",
       {"20", "19.99"},
       false},
      {"text in a column of the floating numbers",
       "qarn_space_rooms",
       "NUMERIC",
       {"x", "text"},
       {Text("tall")},
       "text",
       {"tall"},
       true},
      {"blobs in a column declared INTEGER",
       "shop",
       "INTEGER",
       {"x", "bytea"},
       {Blob("AAH/")},
       "bytea",
       {"\\x0001ff"},
       true},
      {"a jsonb carrier outside the store's own jsonb columns",
       "shop",
       "ANY",
       {"x", "jsonb"},
       {Text("[1,2]")},
       "jsonb",
       {"[1, 2]"},
       false},
  };
}

TEST_F(StagingTest, CarriersChosenByTheCallerHoldTheirValues) {
  for (const CarriedCase& c : carriedCases()) {
    SCOPED_TRACE(c.name);
    const std::vector<Column> columns = {Col(0, "id", "INTEGER"), Col(1, "x", c.declared)};
    std::vector<Row> rows;
    // The ids run 0, 1, 2 and so on, which keeps them distinct whatever the values of "x" are.
    for (std::size_t i = 0; i < c.values.size(); ++i) rows.push_back({Int(std::to_string(i)), c.values[i]});
    const TableManifest manifest = Manifest(c.table, columns, rows);
    Feed feed({Page(c.table, Names(columns), rows)});
    auto staged = store->StageTable(bg(), kSnapshot, manifest, feed.Source(), StageOptions{{c.carrier}});
    ASSERT_TRUE(staged.has_value()) << pgtest::ErrorOf(staged);
    // Compares two booleans, so a case marked false fails if the digests unexpectedly agree.
    EXPECT_EQ(staged->RestoreContentSHA256 == manifest.ContentSHA256, c.sameDigest);
    const std::string stage = Qualified(staged->Stage);
    EXPECT_EQ(OneText("SELECT format_type(atttypid, atttypmod) FROM pg_attribute WHERE attrelid = '" + stage +
                      "'::regclass AND attname = 'x'"),
              c.storedType);
    // The source ordinal restores the order of c.values, and coalesce turns a null into the word
    // "NULL" so that it can be compared as text.
    EXPECT_EQ(Texts("SELECT coalesce(x::text, 'NULL') FROM " + stage + " ORDER BY _zem_backup_source_ordinal"),
              c.stored);
    drop(*staged);
  }
}

// Each case breaks one rule: the column must exist, be named once and have a supported type, and
// the envelope goes only with text.
TEST_F(StagingTest, CarrierThatCannotBeIsRefusedBeforeAnythingIsCreated) {
  struct Refused {
    std::vector<ColumnCarrier> carriers;
    std::string message;
  };
  const std::vector<Refused> cases = {
      {{{"y", "text"}}, "carrier of column \"y\" of table shop: no such column"},
      {{{"x", "text"}, {"x", "bytea"}}, "carrier of column \"x\" of table shop: given twice"},
      {{{"x", "uuid"}}, "carrier of column \"x\" of table shop: unsupported type \"uuid\""},
      {{{"x", "bigint", true}}, "carrier of column \"x\" of table shop: the value envelope is text"},
  };
  const std::vector<Column> columns = {Col(0, "x", "TEXT")};
  const TableManifest manifest = Manifest("shop", columns, {{Text("a")}});
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.message);
    Feed feed({Page("shop", Names(columns), {{Text("a")}})});
    auto staged = store->StageTable(bg(), kSnapshot, manifest, feed.Source(), StageOptions{c.carriers});
    ASSERT_FALSE(staged.has_value());
    EXPECT_EQ(staged.error().message(), c.message);
    // No cursor recorded means that not even the first page was asked for.
    EXPECT_THAT(feed.cursors(), ::testing::IsEmpty());
    EXPECT_THAT(StageTables(), ::testing::IsEmpty());
  }
}

// The first row fits bigint and the second does not, so the refusal comes from the value and not
// from the choice of carrier. The message names the declared type DECIMAL(10,2), not the bigint
// that was chosen.
TEST_F(StagingTest, ValueItsCarrierCannotHoldIsRefusedAsByTheMappedType) {
  const std::vector<Column> columns = {Col(0, "x", "DECIMAL(10,2)")};
  const std::vector<Row> rows = {{Int("1")}, {Text("one")}};
  const TableManifest manifest = Manifest("shop", columns, rows);
  Feed feed({Page("shop", Names(columns), rows)});
  auto staged =
      store->StageTable(bg(), kSnapshot, manifest, feed.Source(), StageOptions{{{"x", "bigint"}}});
  ASSERT_FALSE(staged.has_value());
  EXPECT_EQ(staged.error().message(),
            "SQLite dynamic type \"text\" is incompatible with projected column shop.x (DECIMAL(10,2))");
  EXPECT_THAT(StageTables(), ::testing::IsEmpty());
}

// A content digest given late is asked for once every page is copied, and
// proves the table as the manifest's would: the staged manifest holds it; a
// wrong one fails as a wrong manifest digest does, and its error fails the
// staging unchanged; either way the stage table is gone.
TEST_F(StagingTest, ContentDigestGivenLateProvesTheTable) {
  const std::vector<Column> columns = {Col(0, "x", "TEXT")};
  const std::vector<Row> rows = {{Text("a")}, {Text("b")}};
  TableManifest manifest = Manifest("shop", columns, rows);
  const std::string digest = manifest.ContentSHA256;
  // The digest is kept aside first, then cleared, so that the staging can learn it only from the
  // callback.
  manifest.ContentSHA256.clear();
  struct Late {
    std::string name;
    // Holds either a digest or an error, so one callback serves both outcomes.
    platform::Result<std::string> given;
    std::string failure;  // empty: staged
  };
  const std::vector<Late> cases = {
      {"the digest", digest, ""},
      {"another digest", std::string(64, '0'), "table shop hash mismatch"},
      {"an error", platform::Fail("read SQLite table \"shop\": disk I/O error"),
       "read SQLite table \"shop\": disk I/O error"},
  };
  for (const Late& c : cases) {
    SCOPED_TRACE(c.name);
    Feed feed({Page("shop", Names(columns), rows)});
    int asked = 0;
    StageOptions options;
    // The callback captures by reference; feed, asked and c all outlive the StageTable call that
    // runs it.
    options.ContentDigest = [&]() -> platform::Result<std::string> {
      ++asked;
      // Both rows are already in the stage table when the digest is asked for, which places the
      // call after the COPY.
      EXPECT_EQ(OneText("SELECT count(*) FROM " + Qualified(CurrentStage())), "2") << "asked before the COPY";
      // One empty cursor is the request for the first page, here also the last.
      EXPECT_THAT(feed.cursors(), ::testing::ElementsAre(""));
      return c.given;
    };
    auto staged = store->StageTable(bg(), kSnapshot, manifest, feed.Source(), options);
    // Holds for the failing cases too: the callback is not tried again after a wrong digest or an
    // error.
    EXPECT_EQ(asked, 1);
    if (c.failure.empty()) {
      ASSERT_TRUE(staged.has_value()) << pgtest::ErrorOf(staged);
      EXPECT_EQ(staged->Manifest.ContentSHA256, digest);
      EXPECT_EQ(staged->RestoreContentSHA256, digest);
      drop(*staged);
    } else {
      ASSERT_FALSE(staged.has_value());
      EXPECT_EQ(staged.error().message(), c.failure);
    }
    // Reached after the explicit drop on success and after the staging's own clean-up on failure,
    // so each case starts without stage tables.
    EXPECT_THAT(StageTables(), ::testing::IsEmpty());
  }
}

}  // namespace
}  // namespace stagetest
