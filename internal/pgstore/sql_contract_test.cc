/*
 * Runs the contract check over the text of the bootstrap script read from disk; an unreadable
 * script fails the test just as a broken contract does.
 */
#include <filesystem>
#include <system_error>

#include "internal/pgstore/bootstrap_contract.h"
#include "internal/pgstore/checks.h"
#include "internal/platform/file.h"

namespace pgstore {

const checks::Definition TestBootstrapContainsOnlyFiveFixedTables = checks::Define([](checks::Check& t) {
  const std::string path = bootstrapScriptPath();
  const platform::Result<std::string> script = platform::ReadFile(path);
  if (!script) {
    std::error_code lost;  // a working directory that was removed has no name
    const std::filesystem::path workingDirectory = std::filesystem::current_path(lost);
    if (lost) t.Fatalf("%v (working directory unknown: %s)", script.error(), lost.message());
    // Joining an absolute path to the working directory yields that path alone, so the path shown
    // is the one tried in either case.
    t.Fatalf("%v (working directory %s, path tried %s)", script.error(), workingDirectory.string(),
             (workingDirectory / path).lexically_normal().string());
  }
  if (const platform::Result<void> held = checkBootstrapContract(*script); !held) t.Fatal(held.error());
});

}  // namespace pgstore
