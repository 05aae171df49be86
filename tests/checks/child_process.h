// Runs an executable as a child process and collects what it printed, for
// the tests that watch a command from outside.
#pragma once

#include <string>
#include <vector>

namespace checks_test {

struct ChildRun {
  int exitStatus = -1;  // -1 when it did not start or did not exit normally
  std::string output;   // stdout and stderr together
};

struct ChildOptions {
  std::vector<std::string> setEnv;    // NAME=value, added to this process's environment
  std::vector<std::string> unsetEnv;  // names left out of it
  std::string workingDirectory;       // empty: this process's
};

// Runs `path` with `args` (args[0] is the program name it is given).
ChildRun RunChild(const std::string& path, const std::vector<std::string>& args, const ChildOptions& options = {});

}  // namespace checks_test
