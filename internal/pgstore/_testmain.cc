// The self-check's entry point: the ordered list of named checks, handed to
// the check framework, which owns the command line and the exit status.

#include <array>

#include "internal/checks/check.h"
#include "internal/pgstore/checks.h"

namespace {

constexpr std::array<checks::NamedCheck, 1> kChecks = {{
    {"TestBootstrapContainsOnlyFiveFixedTables", pgstore::TestBootstrapContainsOnlyFiveFixedTables},
}};

}  // namespace

int main(int argc, char** argv) {
  return checks::RunChecks(argc, argv, kChecks, "web_zem_qarn_sync", "web_zem_qarn_sync/internal/pgstore");
}
