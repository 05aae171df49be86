// Test databases made with the SQLite C API in a fresh directory, and the
// reading of a whole table through a Source.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/protocol/protocol.h"
#include "internal/sqlitesource/source.h"

namespace sqlitesource_test {

// A directory of its own for each test, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("sqlitesource_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string File(std::string_view name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct Text {
  std::string bytes;
};
struct Blob {
  std::string bytes;
};
// A value bound as a statement parameter: for what SQL literals cannot
// write (NaN payloads, NUL inside text, invalid UTF-8).
using Bound = std::variant<std::nullptr_t, std::int64_t, double, Text, Blob>;

// A writable connection that creates its file.
class Writer {
 public:
  explicit Writer(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
      ADD_FAILURE() << "open " << path << ": " << sqlite3_errmsg(db_);
  }
  ~Writer() { sqlite3_close_v2(db_); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // The result code of running `sql`; no failure is recorded.
  int TryExec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }

  void Exec(const std::string& sql) {
    if (TryExec(sql) != SQLITE_OK) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
  }

  // Runs one statement with `values` bound to its parameters ?1, ?2, ...
  void Run(const std::string& sql, const std::vector<Bound>& values) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return;
    }
    for (std::size_t i = 0; i < values.size(); ++i) bind(statement, static_cast<int>(i + 1), values[i]);
    if (sqlite3_step(statement) != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    sqlite3_finalize(statement);
  }

  sqlite3* db() const { return db_; }

 private:
  static void bind(sqlite3_stmt* statement, int i, const Bound& value) {
    if (const auto* integer = std::get_if<std::int64_t>(&value)) {
      sqlite3_bind_int64(statement, i, *integer);
    } else if (const auto* real = std::get_if<double>(&value)) {
      sqlite3_bind_double(statement, i, *real);
    } else if (const auto* text = std::get_if<Text>(&value)) {
      sqlite3_bind_text64(statement, i, text->bytes.data(), text->bytes.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (const auto* blob = std::get_if<Blob>(&value)) {
      sqlite3_bind_blob64(statement, i, blob->bytes.data(), blob->bytes.size(), SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_null(statement, i);
    }
  }

  sqlite3* db_ = nullptr;
};

inline std::unique_ptr<sqlitesource::Source> OpenSource(const std::string& path) {
  auto source = sqlitesource::Source::Open(path);
  EXPECT_TRUE(source.has_value()) << source.error().message();
  return source ? std::move(*source) : nullptr;
}

inline sqlitesource::Catalog ReadCatalog(sqlitesource::Source& source, const std::vector<std::string>& only = {}) {
  auto catalog = source.ReadCatalog(platform::Context::Background(), only);
  EXPECT_TRUE(catalog.has_value()) << catalog.error().message();
  return catalog ? std::move(*catalog) : sqlitesource::Catalog{};
}

inline const protocol::TableManifest& Table(const sqlitesource::Catalog& catalog, std::string_view name) {
  for (const auto& table : catalog.Tables)
    if (table.Name == name) return table;
  ADD_FAILURE() << "no table " << name << " in the catalog";
  static const protocol::TableManifest none;
  return none;
}

// Every page of a table, first to last.
inline std::vector<protocol::RowPage> ReadPages(sqlitesource::Source& source, const protocol::TableManifest& table,
                                                std::int64_t pageRows) {
  std::vector<protocol::RowPage> pages;
  auto reader = source.Pages(platform::Context::Background(), table, pageRows);
  EXPECT_TRUE(reader.has_value()) << reader.error().message();
  if (!reader) return pages;
  std::string cursor;
  do {
    auto page = (*reader)->Fetch(cursor);
    EXPECT_TRUE(page.has_value()) << page.error().message();
    if (!page) break;
    pages.push_back(std::move(*page));
    cursor = pages.back().NextCursor;
  } while (!cursor.empty() && pages.size() < 100'000);
  return pages;
}

inline std::vector<protocol::Row> AllRows(const std::vector<protocol::RowPage>& pages) {
  std::vector<protocol::Row> rows;
  for (const auto& page : pages) rows.insert(rows.end(), page.Rows.begin(), page.Rows.end());
  return rows;
}

}  // namespace sqlitesource_test

namespace protocol {
// Readable failures: a value as its kind and at most 80 bytes of its text.
inline void PrintTo(const SQLiteValue& value, std::ostream* os) {
  *os << value.Type << ":" << testing::PrintToString(value.Value.substr(0, 80))
      << (value.Value.size() > 80 ? "..." : "");
}
}  // namespace protocol
