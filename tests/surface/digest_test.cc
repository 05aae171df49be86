/*
 * Holds the public hasher and name helpers to their internal counterparts. Two hashers, one public
 * and one internal, start from the same table header, take the same values in the same order and
 * must give equal digests. The name checks compare quoting, physical names and the recognition of
 * stage names with fixed strings or with what the internal functions return.
 */
#include "qarn/pgstore/digest.h"

#include <gtest/gtest.h>

#include <utility>

#include "internal/protocol/hash.h"
#include "qarn/pgstore/names.h"
#include "internal/pgstore/names.h"

namespace qarn::pgstore {
namespace {

TEST(TableHasher, DigestsAsTheProtocolHasherDoes) {
  // The columns are listed against their CID order, so both hashers must treat such a list alike.
  const std::vector<Column> columns{{.CID = 1, .Name = "b"}, {.CID = 0, .Name = "a"}};
  const std::vector<SQLiteValue> values{
      {"integer", "-7"}, {"real", "3ff8000000000000"}, {"text", "x"}, {"blob", "AP8="}, {"null", ""}};
  protocol::Hasher reference = protocol::NewTableHasher("t", columns);
  TableHasher hasher("t", columns);
  // Both hashers go on taking values after this, so reading a digest must not finish them.
  EXPECT_EQ(SumHex(hasher), protocol::SumHex(reference)) << "the header alone";
  for (const SQLiteValue& value : values) {
    ASSERT_TRUE(protocol::HashSQLiteValue(reference, value).has_value());
    ASSERT_TRUE(HashSQLiteValue(hasher, value).has_value());
  }
  // The moved-to hasher must carry on with the header and values already taken.
  TableHasher moved = std::move(hasher);
  EXPECT_EQ(SumHex(moved), protocol::SumHex(reference));

  const auto refused = HashSQLiteValue(moved, {"date", "2024-01-01"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "unsupported SQLite value type: date");
}

TEST(PublicNames, AreTheStoresOwn) {
  EXPECT_EQ(QuoteIdentifier("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(QuoteQualified("s", "t"), "\"s\".\"t\"");
  EXPECT_EQ(physicalName("_zem_backup_x"), ::pgstore::physicalName("_zem_backup_x"));
  EXPECT_EQ(physicalName("items"), "items");
  for (const char* kind : {"table", "files", "chunks"}) EXPECT_TRUE(IsStageName(::pgstore::stageName(kind))) << kind;
  // Near misses: a kind outside the three accepted above, a last part of only 15 hexadecimal
  // digits, and a valid name followed by a newline.
  for (const std::string& name : {::pgstore::stageName("view"), std::string("_zem_backup_stage_table_1700000000_00112233aabbccd"),
                                 ::pgstore::stageName("table") + "\n"}) {
    EXPECT_FALSE(IsStageName(name)) << name;
  }
}

}  // namespace
}  // namespace qarn::pgstore
