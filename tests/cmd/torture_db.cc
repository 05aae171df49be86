#include "tests/cmd/torture_db.h"

#include <limits>

namespace cmdtest {
namespace {

// Refused before staging: text in column `column` that PostgreSQL cannot hold, first in row `row` (a row id).
Expect uncarried(const std::string& column, std::int64_t count, std::int64_t row, const std::string& fault) {
  return {"",
          "cannot be carried: column \"" + column + "\": " + std::to_string(count) + (count == 1 ? " text" : " texts") +
              " PostgreSQL cannot hold, the first in row " + std::to_string(row) + " (row id " + std::to_string(row) +
              "): " + fault,
          column, row, false, true};
}

const std::string kDoubles = R"(double precision column "v": 1 integer as a real, proven exact)";

std::string quoted(const std::string& name) {
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

const std::string kMiB(1 << 20, 'q');

}  // namespace

std::vector<TortureTable> TortureTables() {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::int64_t most = std::numeric_limits<std::int64_t>::max();
  const std::int64_t least = std::numeric_limits<std::int64_t>::min();
  return {
      {"integers", "v INTEGER", {{Null{}}, {std::int64_t{0}}, {most}, {least}}, {kEqual}},
      // A column carries what it holds, whatever its declared type says.
      {"integer_gets_real", "v INTEGER", {{std::int64_t{1}}, {1.5}}, {kDoubles}},
      {"integer_gets_text", "v INTEGER", {{Text{"abc"}}}, {kEqual}},
      {"integer_gets_blob", "v BIGINT", {{Null{}}, {Blob{"\x01"}}}, {kEqual}},
      {"declared_bool", "v BOOL", {{std::int64_t{1}}}, {kEqual}},
      {"flags", "v BOOLEAN", {{std::int64_t{1}}, {std::int64_t{0}}, {Null{}}}, {kEqual}},
      {"flag_out_of_range", "v BOOLEAN", {{std::int64_t{1}}, {std::int64_t{40000}}}, {kEqual}},
      // SQLite itself stores NaN as NULL, and -0.0 in a REAL column as 0.
      {"reals", "v REAL",
       {{1.5}, {inf}, {-inf}, {std::numeric_limits<double>::max()}, {std::numeric_limits<double>::denorm_min()},
        {nan}, {-0.0}},
       {kEqual}},
      {"real_gets_text", "v DOUBLE", {{Text{"x"}}}, {kEqual}},
      // Listed floating columns: an untyped one keeps -0.0 as SQLite stored it.
      {"qarn_space_rooms", "rooms_height, rooms_area NUMERIC", {{-0.0, std::int64_t{2}}, {1.25, 2.5}},
       {R"(double precision column "rooms_area": 1 integer as a real, proven exact)"}},
      {"numerics", "v NUMERIC", {{std::int64_t{12}}, {Null{}}}, {kEqual}},
      {"numeric_gets_real", "v DECIMAL", {{2.5}}, {kEqual}},
      {"blobs", "v BLOB", {{Blob{""}}, {Blob{std::string("\x00\x01\xff", 3)}}, {Blob{kMiB}}}, {kEqual}},
      {"blob_gets_text", "v BLOB", {{Text{"abc"}}}, {kEqual}},
      {"texts", "v TEXT", {{Text{""}}, {Text{"it's \"quoted\""}}, {Text{"\xc3\xbcnic\xc3\xb6" "de \xf0\x9f\x99\x82"}},
                          {Text{kMiB}}},
       {kEqual}},
      // PostgreSQL text holds neither NUL nor bytes that are not UTF-8: nothing is changed to make them fit.
      {"text_with_nul", "v TEXT", {{Text{"ok"}}, {Text{std::string("a\0b", 3)}}}, uncarried("v", 1, 2, "a NUL byte")},
      {"text_invalid_utf8", "v VARCHAR(10)", {{Text{"a\xff" "b"}}}, uncarried("v", 1, 1, "bytes that are not UTF-8")},
      // Several kinds in one column travel in the value envelope.
      {"text_gets_integer", "v DATETIME", {{Text{"2024-01-01"}}, {std::int64_t{5}}}, {kEqual}},
      {"untyped", "v", {{Text{"a"}}, {std::int64_t{5}}}, {kEqual}},
      // Every kind in the one column of the service's parameters, through the value envelope.
      {"_params", "key TEXT, value JSON",
       {{Text{"a"}, std::int64_t{1000}}, {Text{"b"}, 1.5}, {Text{"c"}, Text{R"({"meta":{"appName":"QARN"}})"}},
        {Text{"d"}, Blob{std::string("\x00\x01\xff", 3)}}, {Text{"e"}, Null{}}},
       {kEqual}},
      {"another_table", "value JSON", {{Text{R"({"a":  1})"}}}, {kEqual}},
      // The service's jsonb columns hold text: carried as text, exactly, valid JSON or not.
      {"sys_auth_api_clients", "id INTEGER PRIMARY KEY, api_clients_scopes JSON",
       {{std::int64_t{1}, Text{R"(["backup","schema:read"])"}}}, {kEqual}},
      {"qarn_space_room_virtuals", "room_virtuals_members JSON", {{Text{"[1]"}}, {Text{"{bad"}}}, {kEqual}},
      {"keyed", "a TEXT, b INTEGER, c TEXT, PRIMARY KEY (a, b)) WITHOUT ROWID --",
       {{Text{"y"}, std::int64_t{2}, Text{"later"}}, {Text{"x"}, std::int64_t{1}, Text{"first"}},
        {Text{"x"}, std::int64_t{-1}, Text{"before"}}},
       {kEqual}},
      {"we\"ird ta'ble", "\"co\"\"l umn\" TEXT", {{Text{"odd"}}}, {kEqual}},
      {kName63Bytes, "v TEXT", {{Text{"63"}}}, {kEqual}},
      {kName64Bytes, "v TEXT", {{Text{"64"}}}, {kEqual}},
      {"_zem_backup_sneaky", "v TEXT", {{Text{"reserved"}}}, {kEqual}},
      {"empty", "v TEXT", {}, {kEqual}},
      // SQLite lets a key column of a table with row id hold NULL; the stage table's key does not.
      {"null_key", "k TEXT PRIMARY KEY, v TEXT", {{Text{"a"}, Text{"x"}}, {Null{}, Text{"y"}}},
       {"", "null value in column \"k\" of relation \"_zem_backup_stage_table_", "k", 2, true}},
  };
}

std::vector<TortureIndex> TortureIndexes() {
  return {
      {"odd_nocase", "CREATE INDEX odd_nocase ON \"we\"\"ird ta'ble\" (\"co\"\"l umn\" COLLATE NOCASE)", ""},
      {"keyed_partial", "CREATE UNIQUE INDEX keyed_partial ON keyed (c) WHERE a = 'x'", ""},
      {"texts_length", "CREATE INDEX texts_length ON texts (length(v))", "a key is an expression"},
  };
}

void WriteTortureDatabase(const std::string& path) {
  SQLiteFile file(path);
  for (const TortureTable& table : TortureTables()) {
    file.Exec("CREATE TABLE " + quoted(table.name) + " (" + table.columns + ")");
    if (table.rows.empty()) continue;
    std::string marks = "?";
    for (std::size_t i = 1; i < table.rows[0].size(); ++i) marks += ", ?";
    file.Insert("INSERT INTO " + quoted(table.name) + " VALUES (" + marks + ")", table.rows);
  }
  for (const TortureIndex& index : TortureIndexes()) file.Exec(index.sql);
}

}  // namespace cmdtest
