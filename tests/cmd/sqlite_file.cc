/*
 * Builds SQLite files for tests through one connection per object, turning a failed open,
 * statement or row into an exception that carries SQLite's message. AddNumberedTable makes its
 * rows in memory and hands them to Insert, which prepares the statement once, lets bind choose the
 * storage kind of each value and steps once per row. Statements without parameters go through
 * Exec, and so do Insert's own BEGIN, COMMIT and ROLLBACK, so Insert must not be called inside a
 * transaction the caller has opened. CreateNewFile works without a connection.
 */
#include "tests/cmd/sqlite_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <type_traits>

namespace cmdtest {
namespace {

// Finalizes the statement on each way out of Insert, exceptions included; sqlite3_close refuses to
// close a connection that still has statements.
struct Finalize {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

// Parameters count from 1, so Insert passes the column index plus one.
void bind(sqlite3_stmt* statement, int at, const Bound& bound) {
  std::visit(
      [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, Null>) sqlite3_bind_null(statement, at);
        if constexpr (std::is_same_v<T, std::int64_t>) sqlite3_bind_int64(statement, at, value);
        if constexpr (std::is_same_v<T, double>) sqlite3_bind_double(statement, at, value);
        if constexpr (std::is_same_v<T, Text>) {
          // SQLITE_TRANSIENT makes SQLite copy the bytes during the call. The explicit length also
          // lets a value contain zero bytes.
          sqlite3_bind_text(statement, at, value.bytes.data(), static_cast<int>(value.bytes.size()),
                            SQLITE_TRANSIENT);
        }
        if constexpr (std::is_same_v<T, Blob>) {
          sqlite3_bind_blob(statement, at, value.bytes.data(), static_cast<int>(value.bytes.size()),
                            SQLITE_TRANSIENT);
        }
      },
      bound);
}

}  // namespace

bool CreateNewFile(const std::string& program, const std::string& path) {
  // O_EXCL makes the test for an existing file and its creation one step, so no other process can
  // slip a file in between.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::cerr << program << ": " << path
              << (errno == EEXIST ? ": the file exists; not overwriting it" : ": " + std::string(std::strerror(errno)))
              << '\n';
    return false;
  }
  close(fd);
  return true;
}

SQLiteFile::SQLiteFile(const std::string& path) {
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    // The message is copied first because closing frees the handle it belongs to. The destructor
    // does not run when a constructor throws, so the handle is closed here.
    Close();
    throw std::runtime_error("open " + path + ": " + message);
  }
}

SQLiteFile::~SQLiteFile() { Close(); }

void SQLiteFile::Close() {
  if (db_ != nullptr) sqlite3_close(db_);
  db_ = nullptr;
}

void SQLiteFile::Exec(const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string text = message != nullptr ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    throw std::runtime_error(sql + ": " + text);
  }
}

void SQLiteFile::AddCollation(const std::string& name) {
  const auto reversed = [](void*, int aSize, const void* a, int bSize, const void* b) {
    const std::string left(static_cast<const char*>(a), static_cast<std::size_t>(aSize));
    const std::string right(static_cast<const char*>(b), static_cast<std::size_t>(bSize));
    // Swapping the operands reverses the order: comparing "a" with "b" gives a positive result, so
    // "b" sorts first.
    return right.compare(left);
  };
  if (sqlite3_create_collation(db_, name.c_str(), SQLITE_UTF8, nullptr, reversed) != SQLITE_OK) {
    throw std::runtime_error("create collation " + name + ": " + sqlite3_errmsg(db_));
  }
}

void SQLiteFile::Insert(const std::string& sql, const std::vector<std::vector<Bound>>& rows) {
  sqlite3_stmt* prepared = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &prepared, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
  }
  const Statement statement(prepared);
  Exec("BEGIN");
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) bind(prepared, static_cast<int>(i) + 1, row[i]);
    if (sqlite3_step(prepared) != SQLITE_DONE) {
      // Read before ROLLBACK, which would replace the connection's last error.
      const std::string message = sqlite3_errmsg(db_);
      Exec("ROLLBACK");
      throw std::runtime_error(sql + ": " + message);
    }
    sqlite3_reset(prepared);
    // A reset keeps the old bindings; clearing them makes a shorter next row end in NULLs, not in
    // this row's values.
    sqlite3_clear_bindings(prepared);
  }
  Exec("COMMIT");
}

void SQLiteFile::AddNumberedTable(const std::string& name, std::int64_t count) {
  Exec("CREATE TABLE " + name + " (id INTEGER PRIMARY KEY, note TEXT, amount REAL)");
  std::vector<std::vector<Bound>> rows;
  rows.reserve(static_cast<std::size_t>(count));
  for (std::int64_t i = 1; i <= count; ++i) {
    // Quarters are exact in binary: row 3 is (3, 'note 3', 0.75).
    rows.push_back({i, Text{"note " + std::to_string(i)}, static_cast<double>(i) / 4});
  }
  Insert("INSERT INTO " + name + " VALUES (?, ?, ?)", rows);
}

}  // namespace cmdtest
