/*
 * Runs the built command as a child process and gives tests a schema to point it at. Child spawns
 * the command with a prepared environment and two pipes, and Wait reads both until they close,
 * then collects the exit status; RunStage does the two in one call. Schema talks to the same
 * database through the observer's pool, apart from the child's connections, so it sees what the
 * child committed. Failures here are recorded with EXPECT or ADD_FAILURE, which do not stop the
 * test.
 */
#include "tests/cmd/command_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/pgstore/names.h"
#include "tests/integration/pg_support.h"

extern char** environ;

namespace cmdtest {
namespace {

using Clock = std::chrono::steady_clock;

// The test's environment, the target set to the run's own database (no other
// server is ever named to the command), then the test's changes.
std::vector<std::string> childEnvironment(const EnvChanges& testChanges) {
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // Splits at the first "=" only, so a value such as "host=h port=1" stays whole.
    const std::size_t equals = text.find('=');
    if (equals != std::string::npos) env[text.substr(0, equals)] = text.substr(equals + 1);
  }
  EnvChanges changes{{"QARN_SYNC_TEST_PG_DSN", std::nullopt}, {"QARN_SYNC_TARGET_DATABASE_DSN", pgtest::Dsn()}};
  // Replaces the defaults above key by key, so a test can unset even the target's DSN with
  // nullopt.
  for (const auto& [key, value] : testChanges) changes[key] = value;
  for (const auto& [key, value] : changes) {
    if (value) {
      env[key] = *value;
    } else {
      env.erase(key);
    }
  }
  std::vector<std::string> out;
  for (const auto& [key, value] : env) out.push_back(key + "=" + value);
  return out;
}

// The result borrows the strings' own buffers: texts must outlive it and stay unchanged. The
// closing nullptr is how posix_spawn finds the end of argv and envp.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Reads once per call, because after poll a second read could block. End of file or a real error
// closes fd and sets it to -1, which Wait takes as finished; EINTR leaves it open for another try.
void drain(int& fd, std::string& into) {
  char buffer[65536];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  if (n > 0) {
    into.append(buffer, static_cast<std::size_t>(n));
  } else if (n == 0 || errno != EINTR) {
    close(fd);
    fd = -1;
  }
}

std::atomic<int> schemaCounter{0};

// The observer's pool, which the run closes before it drops its database.
pgclient::Pool* testPool() { return &pgtest::Observer(); }

}  // namespace

Child::Child(const std::vector<std::string>& args, const EnvChanges& env) {
  int outPipe[2], errPipe[2];
  // O_CLOEXEC keeps the pipe ends out of the started program, except for the copies dup2 makes as
  // its stdout and stderr. A stray write end in another child would hold back end of file.
  EXPECT_EQ(pipe2(outPipe, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(errPipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  std::vector<std::string> argv{QARN_STAGE_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envp = childEnvironment(env);
  auto argvPointers = pointers(argv);
  auto envPointers = pointers(envp);
  const int spawned =
      posix_spawn(&pid_, QARN_STAGE_BINARY, &actions, nullptr, argvPointers.data(), envPointers.data());
  EXPECT_EQ(spawned, 0) << "cannot start " << QARN_STAGE_BINARY;
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write ends, or read would never report end of file and Wait would
  // run to its limit.
  close(outPipe[1]);
  close(errPipe[1]);
  out_ = outPipe[0];
  err_ = errPipe[0];
}

Child::~Child() {
  // After Wait the process is reaped and its pid may belong to another, so it is killed only when
  // not yet reaped. The waitpid leaves no zombie.
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
  if (err_ >= 0) close(err_);
}

// Call it before Wait, which gives the pid back to the system.
void Child::Signal(int signal) const { kill(pid_, signal); }

Finished Child::Wait(std::chrono::seconds limit) {
  Finished finished;
  // One fixed deadline for the whole run: output that keeps coming does not extend it.
  const auto until = Clock::now() + limit;
  while (out_ >= 0 || err_ >= 0) {
    // poll ignores a negative descriptor, so a stream already closed can keep its place in the
    // array.
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) {
      ADD_FAILURE() << "qarn-stage did not end within " << limit.count() << " s";
      kill(pid_, SIGKILL);
      break;
    }
    // A timeout or an interrupted poll goes back to the deadline check, at least about once a
    // second.
    if (poll(fds, 2, static_cast<int>(std::min<long long>(left, 1000))) <= 0) continue;
    // A closed pipe with nothing left to read may report POLLHUP alone; drain must still run then
    // to see the end of file.
    if (out_ >= 0 && (fds[0].revents & (POLLIN | POLLHUP)) != 0) drain(out_, finished.Out);
    if (err_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP)) != 0) drain(err_, finished.Err);
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  reaped_ = true;
  // A child killed at the limit gives 128 + 9 = 137.
  finished.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return finished;
}

Finished RunStage(const std::vector<std::string>& args, const EnvChanges& env) {
  Child child(args, env);
  return child.Wait();
}

TempDir::TempDir() {
  // mkdtemp writes the final name over the six X in place, so it needs a writable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "qarn-cmd-test.XXXXXX").string();
  EXPECT_NE(mkdtemp(pattern.data()), nullptr);
  path_ = pattern;
}

TempDir::~TempDir() { std::filesystem::remove_all(path_); }

Schema::Schema() : name_(pgtest::OwnName("cmd_" + std::to_string(++schemaCounter))) {
  Exec("CREATE SCHEMA " + pgstore::QuoteIdentifier(name_));
}

Schema::~Schema() { Exec("DROP SCHEMA IF EXISTS " + pgstore::QuoteIdentifier(name_) + " CASCADE"); }

void Schema::Exec(const std::string& sql) const {
  auto done = testPool()->Exec(platform::Context::Background(), sql);
  EXPECT_TRUE(done.has_value()) << sql << ": " << pgtest::ErrorOf(done);
}

std::int64_t Schema::Count(const std::string& sql) const {
  auto n = testPool()->QueryInt64(platform::Context::Background(), sql);
  EXPECT_TRUE(n.has_value()) << sql << ": " << pgtest::ErrorOf(n);
  // No count is negative, so -1 cannot pass for a result.
  return n.value_or(-1);
}

std::string Schema::Text(const std::string& sql) const {
  auto rows = testPool()->Query(platform::Context::Background(), sql);
  EXPECT_TRUE(rows.has_value()) << sql << ": " << pgtest::ErrorOf(rows);
  if (!rows) return "";
  std::string out;
  while (rows->Next()) {
    // Each value is followed by "|" and each row by a line end: "a" and "b" give "a|b|". A value
    // that is not held as a string leaves only its "|", so queries cast to text what they want to
    // see.
    for (const pgclient::Value& value : rows->Values()) {
      if (const auto* text = std::get_if<std::string>(&value)) out += *text;
      out += '|';
    }
    out += '\n';
  }
  return out;
}

std::string Schema::Refusal(const std::string& sql) const {
  auto done = testPool()->Exec(platform::Context::Background(), sql);
  return done ? "" : done.error().message();
}

std::vector<std::string> Schema::Tables() const {
  // The schema's name is the test's own, made of letters, digits and "_".
  std::istringstream lines(
      Text("SELECT tablename::text FROM pg_tables WHERE schemaname = '" + name_ + "' ORDER BY tablename"));
  std::vector<std::string> tables;
  // Text ends the single column with "|", which is cut off here: "numbers|" becomes "numbers".
  for (std::string line; std::getline(lines, line);) tables.push_back(line.substr(0, line.size() - 1));
  return tables;
}

std::vector<std::string> Schema::StageTables() const {
  std::vector<std::string> stages;
  for (const std::string& table : Tables()) {
    if (table.starts_with("_zem_backup_stage_")) stages.push_back(table);
  }
  return stages;
}

std::string Schema::Q(const std::string& name) const { return pgstore::QuoteQualified(name_, name); }

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadText(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace cmdtest
