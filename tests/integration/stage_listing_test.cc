// The store's own view of what it holds on the server: the stage tables of a
// schema listed by their generated names, measured, dropped with each
// outcome reported, and the advisory lock proved still held.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/integration/own_schema.h"
#include "tests/integration/staging_support.h"

namespace stagetest {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Creates tables by hand in schemas of its own and checks what the store says of them: which it
// lists, what dropping each one came to, and how large they are. Where a drop has to fail, a
// second session holds a lock on the table in an open transaction until the test rolls it back.
// Expected states are read through separate catalog queries, not through the store. The last test
// covers the advisory lock, whose holder is looked up in pg_locks and then terminated.
void createTable(const std::string& schema, const std::string& name) {
  Sql("CREATE TABLE " + pgstore::QuoteQualified(schema, name) + " (id bigint)");
}

// The names go in as parameters and are compared as plain text, so they need no quoting and upper
// case counts.
bool exists(const std::string& schema, const std::string& name) {
  return pgtest::Count("SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                       "WHERE n.nspname = $1 AND c.relname = $2",
                       {schema, name}) == 1;
}

TEST(StageListing, ListsTheTablesOfTheGeneratedNamesOfTheThreeKindsAndNothingElse) {
  QARN_REQUIRE_PG();
  OwnSchema schema("listing");
  OwnSchema other("listing_other");
  struct Case {
    const char* name;
    bool listed;
  };
  // The refused names each miss the pattern in one way, among them an unknown kind, nine digits
  // where ten are needed, upper-case hexadecimal digits, a suffix and an upper-case prefix.
  static const Case cases[] = {
      {"_zem_backup_stage_table_1700000000_00112233aabbccdd", true},
      {"_zem_backup_stage_files_1700000000_00112233aabbccdd", true},
      {"_zem_backup_stage_chunks_0000000001_ffffffffffffffff", true},
      {"_zem_backup_stage_view_1700000000_00112233aabbccdd", false},
      {"_zem_backup_stage_table_170000000_00112233aabbccdd", false},
      {"_zem_backup_stage_table_1700000000_00112233AABBCCDD", false},
      {"_zem_backup_stage_table_1700000000_00112233aabbccdd_old", false},
      {"_ZEM_BACKUP_STAGE_table_1700000000_00112233aabbccdd", false},
      {"_zem_backup_stage_", false},
      {"numbers", false},
  };
  std::vector<std::string> want;
  for (const Case& c : cases) {
    createTable(schema.name(), c.name);
    if (c.listed) want.push_back(c.name);
  }
  // The matcher compares in order, so the listing has to come back sorted by name: chunks, files,
  // table.
  std::sort(want.begin(), want.end());
  // Not tables of this schema: a view and another schema's table of stage names.
  Sql("CREATE VIEW " + pgstore::QuoteQualified(schema.name(), "_zem_backup_stage_table_1800000000_00112233aabbccdd") +
      " AS SELECT 1 AS one");
  createTable(other.name(), "_zem_backup_stage_table_1900000000_00112233aabbccdd");

  auto store = OpenStore(StoreConfig(schema.name()));
  ASSERT_TRUE(store);
  auto listed = store->ListStages(bg());
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  EXPECT_THAT(*listed, ElementsAreArray(want));
}

TEST(StageListing, DropStageTablesSaysWhichTablesAreGone) {
  QARN_REQUIRE_PG();
  OwnSchema schema("drops");
  const std::string present = "_zem_backup_stage_table_1700000000_0000000000000001";
  const std::string missing = "_zem_backup_stage_table_1700000000_0000000000000002";
  // The three names differ in their last digit. The second is never created.
  const std::string held = "_zem_backup_stage_table_1700000000_0000000000000003";
  createTable(schema.name(), present);
  createTable(schema.name(), held);
  // Another session reads the table in an open transaction: a drop waits for it.
  auto reader = pgtest::Observer().Acquire(bg());
  ASSERT_TRUE(reader.has_value());
  // ACCESS SHARE is the weakest table lock, the one a plain SELECT takes, yet it conflicts with
  // the ACCESS EXCLUSIVE lock that DROP TABLE needs.
  ASSERT_TRUE((*reader)->Exec(bg(), "BEGIN; LOCK TABLE " + pgstore::QuoteQualified(schema.name(), held) +
                                        " IN ACCESS SHARE MODE").has_value());

  auto store = OpenStore(StoreConfig(schema.name()));
  ASSERT_TRUE(store);
  // The held table stands in the middle, so the missing one after it shows that a drop that timed
  // out does not end the work.
  const std::vector<std::string> stages{present, held, missing};
  const std::vector<pgstore::StageDrop> drops = store->DropStageTables(bg(), stages, 1s);
  ASSERT_EQ(drops.size(), 3u);
  EXPECT_EQ(drops[0].Stage, present);
  EXPECT_FALSE(drops[0].Error.has_value()) << drops[0].Error->message();
  EXPECT_EQ(drops[1].Stage, held);
  ASSERT_TRUE(drops[1].Error.has_value());
  EXPECT_EQ(drops[1].Error->message(), platform::kDeadlineExceeded);
  EXPECT_EQ(drops[2].Stage, missing);
  // A table that was not there counts as gone and is no error.
  EXPECT_FALSE(drops[2].Error.has_value()) << drops[2].Error->message();
  EXPECT_FALSE(exists(schema.name(), present));
  EXPECT_TRUE(exists(schema.name(), held));
  // Ends the transaction and with it the lock, so that later statements on the table do not wait.
  ASSERT_TRUE((*reader)->Exec(bg(), "ROLLBACK").has_value());
}

TEST(StageListing, DropStageTablesDropsManyAtOnceAndOnlyAHeldTableStays) {
  QARN_REQUIRE_PG();
  OwnSchema schema("many_drops");
  // More tables than one statement drops: the held one's statement fails, and
  // its other tables are dropped one by one.
  std::vector<std::string> stages;
  for (int i = 0; i < 70; ++i) {
    const std::string digits = std::to_string(i);
    // Pads the number to sixteen digits: 7 becomes fifteen zeros and a 7. Decimal digits are valid
    // hexadecimal ones, so the names fit the pattern.
    stages.push_back("_zem_backup_stage_table_1700000000_" + std::string(16 - digits.size(), '0') + digits);
    createTable(schema.name(), stages.back());
  }
  // A reference into the vector, which must not grow from here on.
  const std::string& held = stages[40];
  auto reader = pgtest::Observer().Acquire(bg());
  ASSERT_TRUE(reader.has_value());
  ASSERT_TRUE((*reader)->Exec(bg(), "BEGIN; LOCK TABLE " + pgstore::QuoteQualified(schema.name(), held) +
                                        " IN ACCESS SHARE MODE").has_value());

  auto store = OpenStore(StoreConfig(schema.name()));
  ASSERT_TRUE(store);
  const std::vector<pgstore::StageDrop> drops = store->DropStageTables(bg(), stages, 1s);
  ASSERT_EQ(drops.size(), stages.size());
  for (std::size_t i = 0; i < stages.size(); ++i) {
    EXPECT_EQ(drops[i].Stage, stages[i]);
    // Just the entry at index 40 may carry an error. The results keep the order of the request,
    // although the tables go in several statements.
    EXPECT_EQ(drops[i].Error.has_value(), stages[i] == held) << stages[i];
    EXPECT_EQ(exists(schema.name(), stages[i]), stages[i] == held) << stages[i];
  }
  ASSERT_TRUE((*reader)->Exec(bg(), "ROLLBACK").has_value());
}

TEST(StageListing, StageSizesMeasuresEachNamedTableOfTheSchema) {
  QARN_REQUIRE_PG();
  OwnSchema schema("sizes");
  OwnSchema other("sizes_other");
  const std::string small = "_zem_backup_stage_table_1700000000_0000000000000001";
  const std::string large = "_zem_backup_stage_table_1700000000_0000000000000002";
  // Not a generated name: it has a single quote, a backslash, double quotes and spaces, which the
  // size query has to carry through unharmed.
  const std::string quoted = "it's \\ a \"name\"";
  for (const std::string& name : {small, large, quoted}) createTable(schema.name(), name);
  // Enough rows to fill several pages, so that the two sizes are sure to differ.
  Sql("INSERT INTO " + pgstore::QuoteQualified(schema.name(), large) + " SELECT generate_series(1, 5000)");
  const std::string elsewhere = "_zem_backup_stage_table_1700000000_0000000000000003";
  createTable(other.name(), elsewhere);

  auto store = OpenStore(StoreConfig(schema.name()));
  ASSERT_TRUE(store);
  const std::vector<std::string> asked{small, large, quoted, elsewhere, "missing"};
  auto sizes = store->StageSizes(bg(), asked);
  ASSERT_TRUE(sizes.has_value()) << sizes.error().message();
  // Five names were asked for. The table of the other schema and the one that does not exist are
  // left out of the answer without an error.
  ASSERT_EQ(sizes->size(), 3u);
  for (const std::string& name : {small, large, quoted}) {
    // The regclass cast parses its text as an identifier, so the name has to be quoted even though
    // it is a parameter.
    EXPECT_EQ(sizes->at(name), pgtest::Count("SELECT pg_total_relation_size($1::regclass)",
                                             {pgstore::QuoteQualified(schema.name(), name)}))
        << name;
  }
  EXPECT_GT(sizes->at(large), sizes->at(small));
  // An empty request gives an empty map.
  auto none = store->StageSizes(bg(), {});
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_TRUE(none->empty());
}

// The backend that holds the store's advisory lock for `schema`, or 0.
int lockBackend(const std::string& schema) {
  // objsubid 2 marks an advisory lock taken with two 32-bit keys, here the database's oid and the
  // hash of the schema name. hashtext is signed while objid is unsigned, so the mask maps a
  // negative hash to its unsigned form: -1 becomes 4294967295. With no match, max gives NULL and
  // coalesce makes it 0.
  return static_cast<int>(pgtest::Count(
      "SELECT coalesce(max(pid), 0) FROM pg_locks WHERE locktype = 'advisory' AND granted AND objsubid = 2 "
      "AND classid = (SELECT oid FROM pg_database WHERE datname = current_database()) "
      "AND objid::bigint = (hashtext($1)::bigint & 4294967295)",
      {schema}));
}

TEST(StoreLockCheck, ProvesTheLockHeldAndFindsItLostWithItsBackend) {
  QARN_REQUIRE_PG();
  // The lock is keyed by the name, so this test creates no schema.
  const std::string schema = UniqueName("lockcheck");
  auto store = OpenStore(StoreConfig(schema, 2));
  ASSERT_TRUE(store);
  // Before AcquireLock there is nothing to prove, and the check has to say so instead of
  // succeeding.
  auto unlocked = store->CheckLock(bg());
  ASSERT_FALSE(unlocked.has_value());
  EXPECT_EQ(unlocked.error().message(), "the store holds no advisory lock");

  ASSERT_TRUE(store->AcquireLock(bg()).has_value());
  auto held = store->CheckLock(bg());
  EXPECT_TRUE(held.has_value()) << held.error().message();

  const int pid = lockBackend(schema);
  ASSERT_NE(pid, 0);
  ASSERT_EQ(pgtest::TerminateBackend(pid, pgstore::kApplicationName), 1);
  // Termination is asynchronous: the backend gives up its locks some time after the signal, so the
  // test waits for the lock to disappear.
  ASSERT_TRUE(pgtest::Eventually([&] { return lockBackend(schema) == 0; }));
  auto lost = store->CheckLock(bg());
  ASSERT_FALSE(lost.has_value());
  EXPECT_THAT(lost.error().message(), HasSubstr("terminating connection due to administrator command"));

  // Another store may take the lock now, and the first finds it lost still.
  auto second = OpenStore(StoreConfig(schema, 2));
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->AcquireLock(bg()).has_value());
  // The lock exists again, but in the second store's session. The first store must not take it for
  // its own.
  EXPECT_FALSE(store->CheckLock(bg()).has_value());
}

}  // namespace
}  // namespace stagetest
