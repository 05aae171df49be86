// What the tests of qarn-stage share: running the built command as a child
// process, SQLite files made with the SQLite C library in a directory of the
// test's own, and a target schema of the test's own in the run's own database
// on the tests' own server (tests/integration/own_server.h), dropped again at
// the end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/cmd/sqlite_file.h"

namespace cmdtest {

// The finished command: its exit status (128 + the signal when killed),
// what it wrote to stdout and to stderr.
struct Finished {
  int Status = -1;
  std::string Out;
  std::string Err;
};

// Environment changes for a child: a value sets the variable, nullopt unsets it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// A running qarn-stage.
class Child {
 public:
  Child(const std::vector<std::string>& args, const EnvChanges& env);
  ~Child();  // kills the child if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void Signal(int signal) const;
  // Waits (reading its output) until the child ends; kills it after `limit`.
  Finished Wait(std::chrono::seconds limit = std::chrono::seconds(120));

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool reaped_ = false;
};

// Runs qarn-stage with `args` to its end, with the test's environment, the
// target QARN_SYNC_TARGET_DATABASE_DSN set to the run's own database and
// QARN_SYNC_TEST_PG_DSN unset, then changed by `env`.
Finished RunStage(const std::vector<std::string>& args, const EnvChanges& env = {});

// A directory of the test's own, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A target schema of the test's own (pgtest::OwnName("cmd_<n>")), dropped
// with everything in it at the end; no other object of the server is touched.
class Schema {
 public:
  Schema();
  ~Schema();
  Schema(const Schema&) = delete;
  Schema& operator=(const Schema&) = delete;
  const std::string& Name() const { return name_; }

  // The tables of the schema, by name.
  std::vector<std::string> Tables() const;
  // The tables whose names begin with the stage prefix.
  std::vector<std::string> StageTables() const;
  std::int64_t Count(const std::string& sql) const;
  void Exec(const std::string& sql) const;
  std::string Text(const std::string& sql) const;
  // The server's message when it refuses `sql`; empty when it runs.
  std::string Refusal(const std::string& sql) const;
  // schema.name, both quoted.
  std::string Q(const std::string& name) const;

 private:
  std::string name_;
};

std::string ReadText(const std::string& path);

}  // namespace cmdtest
