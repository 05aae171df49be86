// The contract of the service's bootstrap SQL script: it creates exactly five
// fixed tables in qarn_backup, no table for synchronised source data and no
// run-history table, and declares the columns that restores rely on.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace pgstore {

// "../../sql/001_bootstrap_qarn_backup.sql", resolved against the working
// directory of the run.
std::string bootstrapScriptPath();

// Success, or the first broken rule, checked in this order: the number of
// statically created tables (every match of the table pattern) is 5; each
// captured name is one of the five fixed names; no forbidden text occurs; every
// required text occurs. Texts are plain, case-sensitive substrings.
platform::Result<void> checkBootstrapContract(std::string_view script);

}  // namespace pgstore
