// A new SQLite database file written through the SQLite C library, with each
// value bound in the storage kind it is to have. Shared by the tests of
// qarn-stage and by torture_db, which has no test framework: a failure throws
// std::runtime_error naming the statement and SQLite's message.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace cmdtest {

// One value bound with its SQLite storage kind.
struct Null {};
struct Text {
  std::string bytes;
};
struct Blob {
  std::string bytes;
};
using Bound = std::variant<Null, std::int64_t, double, Text, Blob>;

// Creates an empty file at `path` only when nothing is there (SQLite takes an
// empty file as an empty database); otherwise prints why not to stderr,
// prefixed with `program`, and returns false.
bool CreateNewFile(const std::string& program, const std::string& path);

class SQLiteFile {
 public:
  explicit SQLiteFile(const std::string& path);
  ~SQLiteFile();
  SQLiteFile(const SQLiteFile&) = delete;
  SQLiteFile& operator=(const SQLiteFile&) = delete;

  void Exec(const std::string& sql);
  // Registers a collation `name` (byte order reversed) on this connection
  // only: a reader of the file does not know it.
  void AddCollation(const std::string& name);
  // Runs `sql` (an INSERT with ? placeholders) once per row, in one transaction.
  void Insert(const std::string& sql, const std::vector<std::vector<Bound>>& rows);
  // `count` rows of (id, note, amount) into table `name`.
  void AddNumberedTable(const std::string& name, std::int64_t count);
  void Close();

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace cmdtest
