// The self-check's entry point: the ordered list of named checks, handed to
// the check framework, which owns the command line and the exit status.

#include <array>

#include "internal/checks/check.h"
#include "internal/config/config.h"
#include "internal/config/envfile.h"
#include "internal/pgstore/checks.h"
#include "internal/pgstore/mapping.h"
#include "internal/pgstore/names.h"

namespace {

// The size must match the entries: an extra one does not compile, and a missing one leaves an
// empty element at the end for RunChecks. The pointers are constants, as only the addresses of the
// definitions are taken, so the table does not depend on the order in which source files are
// initialised.
constexpr std::array<checks::NamedCheck, 9> kChecks = {{
    {"TestBusinessJSONAndInternalJSONMappings", &pgstore::TestBusinessJSONAndInternalJSONMappings},
    {"TestStructuredIndexDDLQuotesIdentifiersAndLiterals", &pgstore::TestStructuredIndexDDLQuotesIdentifiersAndLiterals},
    {"TestStructuredViewASTCompilesWithoutSQLiteDDL", &pgstore::TestStructuredViewASTCompilesWithoutSQLiteDDL},
    {"TestRealNegativeZeroIsPreserved", &pgstore::TestRealNegativeZeroIsPreserved},
    {"TestRestoreSQLiteValueUsesPublishedPostgreSQLRepresentation",
     &pgstore::TestRestoreSQLiteValueUsesPublishedPostgreSQLRepresentation},
    {"TestParamsJSONProjectionPreservesSQLiteDynamicTypes", &pgstore::TestParamsJSONProjectionPreservesSQLiteDynamicTypes},
    {"TestPhysicalNameAndQuotingAreDeterministic", &pgstore::TestPhysicalNameAndQuotingAreDeterministic},
    {"TestPostgreSQLJSONBRestoreHashAndSourceOrdinal", &pgstore::TestPostgreSQLJSONBRestoreHashAndSourceOrdinal},
    {"TestBootstrapContainsOnlyFiveFixedTables", &pgstore::TestBootstrapContainsOnlyFiveFixedTables},
}};

// Repeats facts held elsewhere: the count of checks in kChecks, the name of the live check and the
// path that bootstrapScriptPath builds. Change them together.
constexpr const char* kHelp =
    "The self-check of the staging store: the nine named checks of the suite pgstore.\n"
    "  QARN_SYNC_TEST_PG_DSN  connection string of the database of the live check\n"
    "                         (TestPostgreSQLJSONBRestoreHashAndSourceOrdinal), which\n"
    "                         needs the schema qarn_backup; empty or unset, that check\n"
    "                         is skipped.\n"
    "Run it from internal/pgstore: the bootstrap check reads\n"
    "../../sql/001_bootstrap_qarn_backup.sql from the working directory.\n";

// The fixed data of the store and the configuration, built before any check
// runs and read-only afterwards.
void buildFixedData() {
  // The returned values are dropped; the calls are made for the building alone. Data added to the
  // store or configuration that checks share belongs here too.
  pgstore::controlledStageName();
  pgstore::businessJSONB();
  pgstore::floatingNumbers();
  config::schemaPattern();
  config::envKeyPattern();
}

}  // namespace

// The fixed data must be complete before RunChecks starts, since the checks read it. What
// RunChecks returns becomes the exit status of the process.
int main(int argc, char** argv) {
  buildFixedData();
  // packagePath is modulePath followed by the package's directory, so a change of the module's
  // name has to be made in both.
  return checks::RunChecks(argc, argv, kChecks,
                           {.modulePath = "web_zem_qarn_sync",
                            .packagePath = "web_zem_qarn_sync/internal/pgstore",
                            .help = kHelp});
}
