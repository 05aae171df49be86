// The named checks of the self-check, in the order of its check list.
#pragma once

#include "internal/checks/check.h"

namespace pgstore {

void TestBusinessJSONAndInternalJSONMappings(checks::Check& t);
void TestStructuredIndexDDLQuotesIdentifiersAndLiterals(checks::Check& t);
void TestStructuredViewASTCompilesWithoutSQLiteDDL(checks::Check& t);
void TestRealNegativeZeroIsPreserved(checks::Check& t);
void TestRestoreSQLiteValueUsesPublishedPostgreSQLRepresentation(checks::Check& t);
void TestParamsJSONProjectionPreservesSQLiteDynamicTypes(checks::Check& t);
void TestPhysicalNameAndQuotingAreDeterministic(checks::Check& t);
void TestPostgreSQLJSONBRestoreHashAndSourceOrdinal(checks::Check& t);
void TestBootstrapContainsOnlyFiveFixedTables(checks::Check& t);

}  // namespace pgstore
