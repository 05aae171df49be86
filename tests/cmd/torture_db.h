// The torture database: every storage kind in the declared types, the
// extremes of each kind, NUL and invalid UTF-8 in text, several kinds in one
// column, a table without row id, odd and long names, an empty table, and
// NOCASE, partial and expression indexes. Each table carries what qarn-stage
// must make of it: staged with its restore digest proving it (equal, or
// different for a stated reason), or refused with the error naming its column
// and row: before staging when PostgreSQL cannot hold its text, by the
// staging when the server refuses a row.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/cmd/sqlite_file.h"

namespace cmdtest {

using Rows = std::vector<std::vector<Bound>>;

inline constexpr const char* kEqual = "equal";

// What becomes of one table: restored with this verdict, or refused.
struct Expect {
  std::string restore;  // kEqual, or the one reason the restore digest differs; empty when refused
  std::string message;  // the store's error when refused
  std::string column;
  std::int64_t row = 0;  // 0: the error concerns the whole column
  bool messagePrefix = false;  // the message names the stage table: only its start is known
  bool beforeStaging = false;  // refused before staging: a column cannot be carried
};

struct TortureTable {
  std::string name;
  std::string columns;  // the column definitions of CREATE TABLE, and anything after them
  Rows rows;
  Expect expect;
};

struct TortureIndex {
  std::string name;
  std::string sql;
  std::string notCarried;  // why qarn-stage leaves the index out; empty when it is carried
};

// PostgreSQL's longest identifier is 63 bytes: the first name is kept, the second is not.
inline const std::string kName63Bytes = "t" + std::string(62, 'x');
inline const std::string kName64Bytes = "t" + std::string(63, 'x');

std::vector<TortureTable> TortureTables();
std::vector<TortureIndex> TortureIndexes();

// Creates the tables with their rows, then the indexes, in a new SQLite file
// at `path`. Throws std::runtime_error when SQLite refuses a statement.
void WriteTortureDatabase(const std::string& path);

}  // namespace cmdtest
