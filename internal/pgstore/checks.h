// The named checks of the self-check, in the order of its check list. Each is
// defined in its own source file, which the check report names.
#pragma once

#include "internal/checks/check.h"

namespace pgstore {

extern const checks::Definition TestBusinessJSONAndInternalJSONMappings;
extern const checks::Definition TestStructuredIndexDDLQuotesIdentifiersAndLiterals;
extern const checks::Definition TestStructuredViewASTCompilesWithoutSQLiteDDL;
extern const checks::Definition TestRealNegativeZeroIsPreserved;
extern const checks::Definition TestRestoreSQLiteValueUsesPublishedPostgreSQLRepresentation;
extern const checks::Definition TestParamsJSONProjectionPreservesSQLiteDynamicTypes;
extern const checks::Definition TestPhysicalNameAndQuotingAreDeterministic;
extern const checks::Definition TestPostgreSQLJSONBRestoreHashAndSourceOrdinal;
extern const checks::Definition TestBootstrapContainsOnlyFiveFixedTables;

}  // namespace pgstore
