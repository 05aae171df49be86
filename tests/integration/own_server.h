// The server of the integration tests: only the throwaway server that
// scripts/with-postgres starts for them and names in QARN_TEST_OWN_PG_DSN, a
// variable nothing else sets. A server named by QARN_SYNC_TEST_PG_DSN (a
// user's, perhaps) is never used. Before the first test a database of the
// run's own is created there, with the target schema qarn_backup; the tests
// work in it alone and it is dropped after the last. Without the variable, or
// when that database cannot be made, the run fails before any test starts.
//
// Every database, role, schema and event trigger the tests create, and every
// object they create in the public schema, is named under RunPrefix(), which
// is new for each run: the tests drop and change nothing of anybody else's.
#pragma once

#include <string>
#include <string_view>

namespace pgtest {

inline constexpr const char* kOwnServerVariable = "QARN_TEST_OWN_PG_DSN";

// "qarn_it_" followed by eight random lower-case hexadecimal digits and "_";
// the same throughout one run.
const std::string& RunPrefix();

// RunPrefix() + what; `what` in lower-case letters, digits and "_", so that
// the name needs no quoting.
std::string OwnName(std::string_view what);

// Connection string of the run's own database; empty until it is set up and
// when that failed.
const std::string& OwnDatabaseDsn();

}  // namespace pgtest
