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

constexpr std::array<checks::NamedCheck, 9> kChecks = {{
    {"TestBusinessJSONAndInternalJSONMappings", pgstore::TestBusinessJSONAndInternalJSONMappings},
    {"TestStructuredIndexDDLQuotesIdentifiersAndLiterals", pgstore::TestStructuredIndexDDLQuotesIdentifiersAndLiterals},
    {"TestStructuredViewASTCompilesWithoutSQLiteDDL", pgstore::TestStructuredViewASTCompilesWithoutSQLiteDDL},
    {"TestRealNegativeZeroIsPreserved", pgstore::TestRealNegativeZeroIsPreserved},
    {"TestRestoreSQLiteValueUsesPublishedPostgreSQLRepresentation",
     pgstore::TestRestoreSQLiteValueUsesPublishedPostgreSQLRepresentation},
    {"TestParamsJSONProjectionPreservesSQLiteDynamicTypes", pgstore::TestParamsJSONProjectionPreservesSQLiteDynamicTypes},
    {"TestPhysicalNameAndQuotingAreDeterministic", pgstore::TestPhysicalNameAndQuotingAreDeterministic},
    {"TestPostgreSQLJSONBRestoreHashAndSourceOrdinal", pgstore::TestPostgreSQLJSONBRestoreHashAndSourceOrdinal},
    {"TestBootstrapContainsOnlyFiveFixedTables", pgstore::TestBootstrapContainsOnlyFiveFixedTables},
}};

// The fixed data of the store and the configuration, built before any check
// runs and read-only afterwards.
void buildFixedData() {
  pgstore::controlledStageName();
  pgstore::businessJSONB();
  pgstore::floatingNumbers();
  config::schemaPattern();
  config::envKeyPattern();
}

}  // namespace

int main(int argc, char** argv) {
  buildFixedData();
  return checks::RunChecks(argc, argv, kChecks, "web_zem_qarn_sync", "web_zem_qarn_sync/internal/pgstore");
}
