#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sched.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "internal/platform/format.h"
#include "internal/sqlitesource/connection.h"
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
  // Opening a FIFO would wait for a writer that never comes.
  ASSERT_EQ(::mkfifo(dir.File("pipe").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir.File("pipe"), dir.File("link-to-pipe"));
  static const struct Case {
    std::string file;
    std::string cause;
  } kCases[] = {
      {"missing.db", "unable to open database file"},
      {"missing-dir/x.db", "unable to open database file"},
      {"notes.txt", "file is not a database"},
      {"folder", "is a directory"},
      {"pipe", "is a FIFO, not a regular file"},
      {"link-to-pipe", "is a FIFO, not a regular file"},
      {"/dev/null", "is a device, not a regular file"},
  };
  for (const Case& c : kCases) {
    const std::string path = c.file.starts_with('/') ? c.file : dir.File(c.file);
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

// A WAL database in a directory this process cannot write. As root, which
// ignores the permissions of a directory, the directory is made read-only by
// a read-only bind mount over itself, in a mount namespace of a child's own.
class ReadOnlyWAL : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(media);
    Writer writer(path);
    writer.Exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3)");
  }

  // Runs `read` where the directory of the database cannot be written; its status.
  int whereReadOnly(const std::function<int()>& read) {
    if (::geteuid() != 0) {
      std::filesystem::permissions(media, std::filesystem::perms(0555));
      const int status = read();
      std::filesystem::permissions(media, std::filesystem::perms(0755));
      return status;
    }
    const pid_t child = ::fork();
    if (child == 0) {
      const bool readOnly = ::unshare(CLONE_NEWNS) == 0 &&
                            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                            ::mount(media.c_str(), media.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                            ::mount(nullptr, media.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
      ::_exit(readOnly ? read() : kNoReadOnlyMedia);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  static constexpr int kNoReadOnlyMedia = 77;
  TempDir dir;
  const std::string media = dir.File("media");
  const std::string path = media + "/wal.db";
};

TEST_F(ReadOnlyWAL, IsReadImmutableWhenNoWALFileIsBesideIt) {
  const int status = whereReadOnly([&] {
    if (!sqlitesource::ReadsImmutable(path)) return 1;
    auto source = sqlitesource::Source::Open(path);
    if (!source) return 2;
    const auto catalog = (*source)->ReadCatalog(platform::Context::Background());
    return catalog && catalog->Tables.size() == 1 && catalog->Tables[0].RowCount == 3 ? 0 : 3;
  });
  if (status == kNoReadOnlyMedia) GTEST_SKIP() << "no read-only bind mount here";
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(std::filesystem::exists(path + "-shm"));
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
}

TEST_F(ReadOnlyWAL, IsReadAsUsualWhereItsDirectoryIsWritableOrAWALFileExists) {
  EXPECT_FALSE(sqlitesource::ReadsImmutable(path));
  {
    auto source = sqlitesource::Source::Open(path);
    ASSERT_TRUE(source.has_value()) << source.error().message();
    // The library keeps its two files beside a WAL database it reads.
    EXPECT_TRUE(std::filesystem::exists(path + "-wal"));
    EXPECT_TRUE(std::filesystem::exists(path + "-shm"));
  }
  // A WAL file may hold commits that the database file lacks: never immutable.
  std::ofstream(path + "-wal", std::ios::app);
  EXPECT_EQ(whereReadOnly([&] { return sqlitesource::ReadsImmutable(path) ? 1 : 0; }) % kNoReadOnlyMedia, 0);
  // A database in rollback-journal mode needs no file beside it.
  const std::string journal = dir.File("journal.db");
  { Writer writer(journal); writer.Exec("CREATE TABLE t(x)"); }
  EXPECT_FALSE(sqlitesource::ReadsImmutable(journal));
}

}  // namespace
}  // namespace sqlitesource_test
