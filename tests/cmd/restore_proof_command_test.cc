// qarn-stage on values whose restore digest differs from the content digest:
// a table is verified only when every difference is proven to be PostgreSQL's
// form of the same value; an integer that a double precision column cannot
// hold exactly, or a document that jsonb would change (a duplicate key), fails
// its table with the column, row and key, and its stage table is dropped.

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "tests/cmd/command_support.h"
#include "tests/integration/pg_support.h"

namespace cmdtest {
namespace {

using nlohmann::json;

constexpr std::int64_t kTwo53 = std::int64_t{1} << 53;

class RestoreProofCommand : public testing::Test {
 protected:
  void SetUp() override {
    QARN_REQUIRE_PG();
    SQLiteFile file(db);
    // Double precision by name: a NUMERIC column and an untyped one.
    file.Exec("CREATE TABLE qarn_space_rooms (id INTEGER PRIMARY KEY, rooms_area NUMERIC)");
    file.Insert("INSERT INTO qarn_space_rooms VALUES (?, ?)",
                {{std::int64_t{1}, std::int64_t{2}}, {std::int64_t{5}, kTwo53 + 1}});
    file.Exec("CREATE TABLE qarn_space_areas (areas_area)");
    file.Insert("INSERT INTO qarn_space_areas VALUES (?)",
                {{std::int64_t{3}}, {std::numeric_limits<std::int64_t>::max()}});
    // A jsonb column by name.
    file.Exec("CREATE TABLE sys_auth_api_clients (id INTEGER PRIMARY KEY, api_clients_scopes JSON)");
    file.Insert("INSERT INTO sys_auth_api_clients VALUES (?, ?)",
                {{std::int64_t{1}, Text{R"(["backup"])"}}, {std::int64_t{7}, Text{R"({"role":"admin","role":"guest"})"}}});
    // Integers and documents PostgreSQL holds exactly, in their own forms.
    file.Exec("CREATE TABLE qarn_space_room_types (room_types_area NUMERIC, room_types_height)");
    file.Insert("INSERT INTO qarn_space_room_types VALUES (?, ?)",
                {{kTwo53, -kTwo53},
                 {std::numeric_limits<std::int64_t>::min(), std::int64_t{1} << 62},
                 {1.5, Null{}},
                 {Null{}, 0.25}});
    file.Exec("CREATE TABLE qarn_space_room_virtuals (id INTEGER PRIMARY KEY, room_virtuals_members JSON)");
    file.Insert("INSERT INTO qarn_space_room_virtuals VALUES (?, ?)",
                {{std::int64_t{1}, Text{R"({"b":[1.50,1e2,-0],"a":"\u00e9\n","aa":{}})"}},
                 {std::int64_t{2}, Text{"[1, 2]"}},
                 {std::int64_t{3}, Null{}},
                 {std::int64_t{4}, Text{R"({"x":1.0e-5, "\u0041":"\ud83d\ude00"})"}}});
  }

  TempDir dir;
  const std::string db = dir.Path("forms.db");
  Schema schema;
};

TEST_F(RestoreProofCommand, VerifiesOnlyWhatIsProvenAndNamesTheFirstValueThatIsNot) {
  const std::string report = dir.Path("report.json");
  // Each column in the carrier whose forms are proven (left alone, each would get an exact carrier of its own).
  std::vector<std::string> args{"--schema", schema.Name(), "--page-rows", "1", "--report", report};
  for (const char* carrier :
       {"qarn_space_rooms.rooms_area=double precision", "qarn_space_areas.areas_area=double precision",
        "sys_auth_api_clients.api_clients_scopes=jsonb", "qarn_space_room_types.room_types_area=double precision",
        "qarn_space_room_types.room_types_height=double precision",
        "qarn_space_room_virtuals.room_virtuals_members=jsonb"}) {
    args.insert(args.end(), {"--carrier", carrier});
  }
  args.push_back(db);
  const Finished run = RunStage(args);
  EXPECT_EQ(run.Status, 1) << run.Err << run.Out;

  std::map<std::string, json> tables;
  const json doc = json::parse(ReadText(report));
  for (const json& table : doc["tables"]) tables[table["name"]] = table;
  const struct {
    std::string table;
    json failure;
  } refused[] = {
      {"qarn_space_rooms",
       {{"message", "integer 9007199254740993 is not exactly a double precision value"},
        {"column", "rooms_area"},
        {"row", 2},
        {"key", "(id)=(5)"}}},
      {"qarn_space_areas",
       {{"message", "integer 9223372036854775807 is not exactly a double precision value"},
        {"column", "areas_area"},
        {"row", 2}}},
      {"sys_auth_api_clients",
       {{"message", "jsonb drops duplicate key \"role\""},
        {"column", "api_clients_scopes"},
        {"row", 2},
        {"key", "(id)=(7)"}}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.table);
    EXPECT_EQ(tables[c.table]["state"], "failed");
    EXPECT_EQ(tables[c.table].value("failure", json()), c.failure);
    EXPECT_FALSE(tables[c.table].contains("stage"));
  }
  EXPECT_NE(run.Out.find("failed: table qarn_space_rooms, column \"rooms_area\", row 2, key (id)=(5): integer "
                         "9007199254740993 is not exactly a double precision value\n"),
            std::string::npos)
      << run.Out;
  EXPECT_NE(run.Out.find("failed: table sys_auth_api_clients, column \"api_clients_scopes\", row 2, key (id)=(7): "
                         "jsonb drops duplicate key \"role\"\n"),
            std::string::npos)
      << run.Out;

  const struct {
    std::string table;
    std::vector<std::string> differences;
  } proven[] = {
      {"qarn_space_room_types",
       {R"(double precision column "room_types_area": 2 integers as reals, proven exact)",
        R"(double precision column "room_types_height": 2 integers as reals, proven exact)"}},
      {"qarn_space_room_virtuals",
       {R"(jsonb column "room_virtuals_members": 2 documents in PostgreSQL's text, proven the same JSON value)"}},
  };
  for (const auto& c : proven) {
    SCOPED_TRACE(c.table);
    EXPECT_EQ(tables[c.table]["state"], "verified");
    EXPECT_EQ(tables[c.table]["restore_equal"], false);
    EXPECT_EQ(tables[c.table]["restore_differences"], json(c.differences));
  }
  // Only the proven tables remain, holding the values exactly.
  EXPECT_EQ(schema.StageTables().size(), 2u);
  const std::string virtuals = tables["qarn_space_room_virtuals"]["stage"];
  EXPECT_EQ(schema.Text("SELECT room_virtuals_members::text FROM " + schema.Q(virtuals) +
                        " ORDER BY _zem_backup_source_ordinal"),
            "{\"a\": \"\xc3\xa9\\n\", \"b\": [1.50, 100, 0], \"aa\": {}}|\n[1, 2]|\n|\n"
            "{\"A\": \"\xf0\x9f\x98\x80\", \"x\": 0.000010}|\n");
  const std::string types = tables["qarn_space_room_types"]["stage"];
  // float8's text is the shortest that reads back as the same double.
  EXPECT_EQ(schema.Text("SELECT room_types_area::text, room_types_height::text FROM " + schema.Q(types) +
                        " ORDER BY _zem_backup_source_ordinal"),
            "9.007199254740992e+15|-9.007199254740992e+15|\n-9.223372036854776e+18|4.611686018427388e+18|\n"
            "1.5||\n|0.25|\n");
}

}  // namespace
}  // namespace cmdtest
