// qarn-stage on the shop database (tests/cmd/shop_db.h), an ordinary web
// shop's SQLite file of about half a million rows declared as the usual
// frameworks declare them: every table is published, every column in the
// carrier its values call for, every table proven by its digests.

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "tests/cmd/command_support.h"
#include "tests/cmd/shop_db.h"
#include "tests/integration/pg_support.h"

namespace cmdtest {
namespace {

using nlohmann::json;

TEST(Shop, IsPublishedWholeWithEveryTableVerified) {
  QARN_REQUIRE_PG();
  TempDir dir;
  Schema schema;
  const std::string db = dir.Path("shop.db");
  WriteShopDatabase(db);
  const std::string report = dir.Path("report.json");
  const Finished run = RunStage({"--schema", schema.Name(), "--publish", "--report", report, db}, {});
  ASSERT_EQ(run.Status, 0) << run.Err << run.Out;

  const json doc = json::parse(ReadText(report));
  std::map<std::string, json> tables;
  for (const json& table : doc["tables"]) tables[table["name"]] = table;
  const std::vector<std::string> names = ShopTables();
  const std::vector<std::int64_t> rows = ShopRowCounts();
  ASSERT_EQ(tables.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const json& table = tables[names[i]];
    EXPECT_EQ(table["state"], "verified");
    EXPECT_EQ(table["fate"], "published");
    EXPECT_EQ(table["rows"], rows[i]);
    EXPECT_EQ(schema.Count("SELECT count(*) FROM " + schema.Q(names[i])), rows[i]);
  }
  for (const ShopColumn& column : ShopColumns()) {
    SCOPED_TRACE(column.table + "." + column.column + " " + column.declared);
    const json& carriers = tables[column.table]["carriers"];
    const auto planned = std::find_if(carriers.begin(), carriers.end(),
                                      [&](const json& c) { return c["column"] == column.column; });
    ASSERT_NE(planned, carriers.end());
    EXPECT_EQ((*planned)["carrier"], column.carrier);
    EXPECT_EQ((*planned)["declared"], column.declared);
  }
  EXPECT_EQ(doc["indexes"].size(), 8u) << doc["indexes"].dump();
  // A whole price SQLite stored as an integer (published as its declared numeric), and a postcode of
  // each kind, in the value envelope.
  EXPECT_EQ(schema.Text("SELECT price::text FROM " + schema.Q("products") + " WHERE id IN (5, 6) ORDER BY id"),
            "15.00|\n3.21|\n");
  EXPECT_EQ(schema.Text("SELECT postcode FROM " + schema.Q("addresses") + " WHERE id IN (1, 2) ORDER BY id"),
            "ZEM-SQLITE-V1:{\"t\":\"text\",\"v\":\"SW1A 2AA\"}|\nZEM-SQLITE-V1:{\"t\":\"integer\",\"v\":\"86389\"}|\n");
}

}  // namespace
}  // namespace cmdtest
