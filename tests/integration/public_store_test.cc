// The store through the public headers alone, as an embedder uses it.
#include "qarn/pgstore/store.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "qarn/pgstore/names.h"
#include "qarn/pgstore/source_table.h"
#include "tests/integration/own_schema.h"
#include "tests/integration/pg_support.h"

namespace qarn::pgstore {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Drives a store through its public calls: open, preflight, lock, stage, drop, close. The staging
// test builds a source table from columns and rows in memory, gives its manifest and page fetcher
// to the store, and compares the digest of the restored content with the manifest's. The other two
// tests cover settings that Open refuses and a store whose ownership moves between variables.
constexpr const char* kSnapshot = "6b0f4c52-8d1e-4f7a-9c3b-2e5d7a1f0c94";

StoreSettings settingsFor(const std::string& schema) {
  return {.TargetDatabaseDSN = pgtest::Dsn(), .TargetSchema = schema, .TargetPGMaxConns = 2,
          .TargetPGConnectTimeout = 5s};
}

TEST(PublicStore, StagesPlainRowsAndDropsTheStage) {
  QARN_REQUIRE_PG();
  const stagetest::OwnSchema schema("public_store");
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
  auto opened = Open(ctx, settingsFor(schema.name()));
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  Store store = std::move(*opened);
  ASSERT_TRUE(store.Preflight(ctx).has_value());
  ASSERT_TRUE(store.AcquireLock(ctx).has_value());

  const std::vector<Column> columns{
      {.CID = 0, .Name = "id", .DeclaredType = "INTEGER", .NotNull = true, .PrimaryKey = 1},
      {.CID = 1, .Name = "name", .DeclaredType = "TEXT"},
      {.CID = 2, .Name = "ratio", .DeclaredType = "REAL"},
      {.CID = 3, .Name = "payload", .DeclaredType = "BLOB"},
  };
  // The values are edge cases: a blob that starts with a NUL byte, the largest 64-bit integer,
  // text with both kinds of quote, negative zero, infinity, and an empty blob that must stay
  // distinct from NULL.
  const std::vector<PlainRow> rows{
      {std::int64_t{1}, "first"s, 0.25, Blob{"\0\x01"s}},
      {std::numeric_limits<std::int64_t>::max(), "o'quote \"x\""s, -0.0, std::monostate{}},
      {std::int64_t{-3}, std::monostate{}, std::numeric_limits<double>::infinity(), Blob{""}},
  };
  const auto source = BuildSourceTable("plain_items", columns, rows, 2);
  ASSERT_TRUE(source.has_value()) << source.error().message();
  const auto staged = store.StageTable(ctx, kSnapshot, source->Manifest, source->Fetch());
  ASSERT_TRUE(staged.has_value()) << staged.error().message();
  EXPECT_EQ(staged->Source, "plain_items");
  EXPECT_TRUE(IsStageName(staged->Stage)) << staged->Stage;
  // Nothing here is held in a normalised form: what PostgreSQL holds reads
  // back to the very values sent.
  EXPECT_EQ(staged->RestoreContentSHA256, source->Manifest.ContentSHA256);
  EXPECT_EQ(schema.Tables(), 1);
  EXPECT_EQ(pgtest::Count("SELECT count(*) FROM " + store.q(staged->Stage)), 3);

  // DropStages gets a span of one over the optional's own value. Its outcome is not looked at
  // here, so the table count below is the proof that the stage went.
  store.DropStages(ctx, std::span(&*staged, 1));
  EXPECT_EQ(schema.Tables(), 0);
  store.Close();
  // Closing an already closed store must be harmless.
  store.Close();
}

TEST(PublicStore, OpenRefusesWithTheStoresMessages) {
  StoreSettings unparsable = settingsFor("qarn_backup");
  // libpq knows no keyword "bogus", so parsing fails without a server. The exact match on the
  // message below also shows that the password is not echoed.
  unparsable.TargetDatabaseDSN = "host=h password=s3cret bogus=1";
  const auto refused = Open(Context::Background(), unparsable);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "parse target database DSN");

  StoreSettings noConnections = settingsFor("qarn_backup");
  noConnections.TargetPGMaxConns = 0;
  const auto empty = Open(Context::Background(), noConnections);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "connect target database");
}

TEST(PublicStore, AMovedFromStoreIsClosedOnlyOnce) {
  QARN_REQUIRE_PG();
  auto opened = Open(Context::Background(), settingsFor("qarn_backup"));
  ASSERT_TRUE(opened.has_value());
  Store first = std::move(*opened);
  Store second = std::move(first);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  EXPECT_TRUE(second.Ping(ctx).has_value());
  first = std::move(second);  // the moved-from store takes the open one back
  // No Close is called: the end of the scope destroys three Store objects, two of them moved from.
  EXPECT_TRUE(first.Ping(ctx).has_value());
}

}  // namespace
}  // namespace qarn::pgstore
