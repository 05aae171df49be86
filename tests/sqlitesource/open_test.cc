#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/platform/format.h"
#include "internal/sqlitesource/source.h"
#include "tests/sqlitesource/sqlite_fixture.h"

namespace sqlitesource_test {
namespace {

std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SourceOpen, RefusesWhatIsNoReadableDatabaseAndCreatesNothing) {
  TempDir dir;
  std::ofstream(dir.File("notes.txt")) << "this is no database, only some text of more than a hundred bytes, "
                                          "which SQLite reads as a header it does not recognise at all.";
  std::filesystem::create_directory(dir.path() / "folder");
  static const struct Case {
    std::string file;
    std::string cause;
  } kCases[] = {
      {"missing.db", "unable to open database file"},
      {"missing-dir/x.db", "unable to open database file"},
      {"notes.txt", "file is not a database"},
      {"folder", "disk I/O error"},
  };
  for (const Case& c : kCases) {
    const std::string path = dir.File(c.file);
    auto source = sqlitesource::Source::Open(path);
    ASSERT_FALSE(source.has_value()) << c.file;
    EXPECT_EQ(source.error().message(), platform::Sprintf("open SQLite database %q: %s", {path, c.cause}));
  }
  EXPECT_FALSE(std::filesystem::exists(dir.File("missing.db")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("missing-dir")));
}

// Names that mean something in a URI ('?', '#', '%') or begin like one.
TEST(SourceOpen, OpensFilesWhoseNamesLookLikeURIs) {
  TempDir dir;
  for (const std::string name : {"a?mode=rwc.db", "b#c.db", "c%20d.db", "file:e.db", "with space.db"}) {
    const std::string path = dir.File(name);
    {
      Writer writer(path);
      writer.Exec("CREATE TABLE t(x); INSERT INTO t VALUES (1)");
    }
    auto source = OpenSource(path);
    ASSERT_NE(source, nullptr) << name;
    const auto catalog = ReadCatalog(*source);
    ASSERT_EQ(catalog.Tables.size(), 1u) << name;
    EXPECT_EQ(catalog.Tables[0].RowCount, 1) << name;
  }
  // Nothing but the five files: no file of a misread name.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 5);
}

TEST(SourceOpen, ReadsWithoutChangingTheFile) {
  TempDir dir;
  const std::string path = dir.File("db.sqlite");
  {
    Writer writer(path);
    writer.Exec("CREATE TABLE t(x); INSERT INTO t VALUES (1), (2)");
  }
  const std::string before = readBytes(path);
  const auto modified = std::filesystem::last_write_time(path);
  {
    auto source = OpenSource(path);
    ASSERT_NE(source, nullptr);
    const auto catalog = ReadCatalog(*source);
    ASSERT_EQ(catalog.Tables.size(), 1u);
    EXPECT_EQ(AllRows(ReadPages(*source, catalog.Tables[0], 1)).size(), 2u);
  }
  EXPECT_EQ(readBytes(path), before);
  EXPECT_EQ(std::filesystem::last_write_time(path), modified);
  EXPECT_FALSE(std::filesystem::exists(path + "-journal"));
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
}

}  // namespace
}  // namespace sqlitesource_test
