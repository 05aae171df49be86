#include "internal/pgstore/bootstrap_contract.h"
#include "internal/pgstore/checks.h"
#include "internal/platform/file.h"

namespace pgstore {

void TestBootstrapContainsOnlyFiveFixedTables(checks::Check& t) {
  const platform::Result<std::string> script = platform::ReadFile(bootstrapScriptPath());
  if (!script) t.Fatal(script.error());
  if (const platform::Result<void> held = checkBootstrapContract(*script); !held) t.Fatal(held.error());
}

}  // namespace pgstore
