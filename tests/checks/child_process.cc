/*
 * Spawns a program with its standard output and error on one pipe, reads that pipe to its end and
 * then collects the exit status. Reading comes before waiting, because a child that fills the pipe
 * would block while its parent waited for it. The argument and environment arrays hold bare
 * pointers into local strings and into environ, so those must stay unchanged until the spawn
 * returns.
 */
#include "tests/checks/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

extern char** environ;

namespace checks_test {
namespace {

bool leftOut(std::string_view entry, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    // The '=' must follow directly: leaving out "PATH" keeps "PATH_EXTRA=x".
    if (entry.starts_with(name) && entry.size() > name.size() && entry[name.size()] == '=') return true;
  }
  return false;
}

}  // namespace

ChildRun RunChild(const std::string& path, const std::vector<std::string>& args, const ChildOptions& options) {
  // A copy, because posix_spawn takes pointers to non-const characters.
  std::vector<std::string> arguments = args;
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  std::vector<std::string> added = options.setEnv;
  std::vector<char*> envp;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!leftOut(*entry, options.unsetEnv)) envp.push_back(*entry);
  }
  // Appended after unsetEnv was applied, so a name listed in both is replaced by the new value.
  for (std::string& entry : added) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int pipeEnds[2];
  // Close-on-exec leaves the child with just the two duplicated descriptors.
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDERR_FILENO);
  if (!options.workingDirectory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
  }
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeEnds[1]);

  ChildRun run;
  char buffer[4096];
  // The read returns 0 once no process holds a write end, which is why the parent closed its own
  // first. An interrupted read is retried.
  for (ssize_t n; (n = ::read(pipeEnds[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0) run.output.append(buffer, static_cast<std::size_t>(n));
    else if (errno != EINTR) break;
  }
  ::close(pipeEnds[0]);
  // Without a child, pid is not usable: waiting for -1 would collect some other child.
  if (spawned != 0) return run;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal keeps the initial -1.
  if (WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
  return run;
}

}  // namespace checks_test
