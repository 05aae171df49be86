// The DATABASE argument of qarn-stage: what is no regular file is refused
// before it is opened, a wait for a writer ends with the first signal. The
// runs name a closed port: nothing here reaches a server.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "tests/cmd/command_support.h"
#include "tests/integration/pg_support.h"

namespace cmdtest {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> closedTarget(std::vector<std::string> args) {
  args.insert(args.begin(), {"--dsn", "host=127.0.0.1 port=" + std::to_string(pgtest::ClosedPort())});
  return args;
}

TEST(SourceFile, WhatIsNoRegularFileIsRefusedWithStatus2BeforeItIsOpened) {
  TempDir dir;
  std::filesystem::create_directory(dir.Path("folder"));
  ASSERT_EQ(mkfifo(dir.Path("some.fifo").c_str(), 0600), 0);
  struct Case {
    std::string database;
    std::string why;
  };
  const Case cases[] = {
      {dir.Path("folder"), "is a directory"},
      {dir.Path("some.fifo"), "is a FIFO, not a regular file"},
  };
  for (const Case& c : cases) {
    Child child(closedTarget({c.database}), {});
    const Finished run = child.Wait(20s);
    EXPECT_EQ(run.Status, 2) << c.database;
    EXPECT_EQ(run.Err, "qarn-stage: open SQLite database \"" + c.database + "\": " + c.why + "\n");
  }
}

// Before any server is asked: a closed port would give status 3.
TEST(SourceFile, ATableTheFileDoesNotHoldIsStatus2) {
  TempDir dir;
  const std::string path = dir.Path("small.db");
  SQLiteFile file(path);
  file.AddNumberedTable("numbers", 3);
  file.Exec("CREATE VIEW numbered AS SELECT id FROM numbers");
  file.Close();
  struct Case {
    std::string table;
    std::string error;
  };
  const Case cases[] = {
      {"no_such", "no table \"no_such\" in the SQLite database"},
      {"numbered", "SQLite view \"numbered\" is not carried: views are not carried"},
  };
  for (const Case& c : cases) {
    const Finished run = RunStage(closedTarget({path, "numbers", c.table}));
    EXPECT_EQ(run.Status, 2) << run.Err;
    EXPECT_EQ(run.Err, "qarn-stage: " + c.error + "\n");
  }
}

// A writer in rollback-journal mode that holds its exclusive lock keeps a
// reader waiting (for up to ten seconds); SIGTERM ends the wait.
TEST(SourceFile, TheFirstSignalEndsAWaitForAWriter) {
  TempDir dir;
  const std::string path = dir.Path("locked.db");
  SQLiteFile writer(path);
  writer.AddNumberedTable("numbers", 3);
  writer.Exec("BEGIN EXCLUSIVE");
  writer.Exec("INSERT INTO numbers VALUES (4, 'four', 4.0)");

  Child child(closedTarget({path}), {});
  std::this_thread::sleep_for(500ms);
  const auto signalled = std::chrono::steady_clock::now();
  child.Signal(SIGTERM);
  const Finished run = child.Wait(30s);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s);
  EXPECT_EQ(run.Status, 143) << run.Err;
  EXPECT_NE(run.Err.find("cancelled by signal 15"), std::string::npos) << run.Err;
}

// An environment file may be a pipe: it is read as its writer writes it, and
// the first signal ends the wait for a writer that never comes.
TEST(SourceFile, AnEnvironmentFileThatIsAPipeWaitsForItsWriterUntilTheFirstSignal) {
  TempDir dir;
  const std::string path = dir.Path("small.db");
  SQLiteFile file(path);
  file.AddNumberedTable("numbers", 3);
  file.Close();
  const std::string env = dir.Path("settings.fifo");
  ASSERT_EQ(mkfifo(env.c_str(), 0600), 0);

  Child silent(closedTarget({"--env-file", env, path}), {});
  std::this_thread::sleep_for(500ms);
  const auto signalled = std::chrono::steady_clock::now();
  silent.Signal(SIGTERM);
  const Finished cancelled = silent.Wait(30s);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s);
  EXPECT_EQ(cancelled.Status, 143) << cancelled.Err;
  EXPECT_EQ(cancelled.Err, "qarn-stage: cancelled by signal 15\n");

  // The setting comes through the pipe: a system schema is refused before any server is asked.
  Child reading(closedTarget({"--env-file", env, path}), {{"QARN_SYNC_TARGET_SCHEMA", std::nullopt}});
  std::this_thread::sleep_for(300ms);
  {
    std::FILE* writer = std::fopen(env.c_str(), "w");
    ASSERT_NE(writer, nullptr);
    std::fputs("QARN_SYNC_TARGET_SCHEMA=pg_settings\n", writer);
    std::fclose(writer);
  }
  const Finished read = reading.Wait(30s);
  EXPECT_EQ(read.Status, 2) << read.Err;
  EXPECT_NE(read.Err.find("\"pg_settings\" is a system schema"), std::string::npos) << read.Err;
}

}  // namespace
}  // namespace cmdtest
