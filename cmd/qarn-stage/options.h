// The command line of qarn-stage: `qarn-stage [options] DATABASE [TABLE...]`,
// or `qarn-stage clean [--dsn DSN] [--schema S] [--env-file F] [--dry-run]`
// (clean as the first argument).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qarnstage {

inline constexpr const char* kUsageLine = "usage: qarn-stage [options] DATABASE [TABLE...]";
inline constexpr const char* kVerifyUsageLine = "usage: qarn-stage verify [options] DATABASE [TABLE...]";

// What the command line asks for: a run, or with Verify the comparison of
// `qarn-stage verify` (verify.h). Settings left unset here come from the
// environment or the environment file (configuration.h).
struct Options {
  bool Verify = false;              // `qarn-stage verify`
  std::string Database;             // the SQLite file
  std::vector<std::string> Tables;  // empty: every carried table
  std::optional<std::string> DSN;
  std::optional<std::string> Schema;
  std::optional<std::string> EnvFile;
  std::optional<int> Jobs;
  std::optional<std::int64_t> PageRows;
  std::optional<std::int64_t> PageBytes;
  std::string ReportPath;  // empty: no report
  bool Quiet = false;
  bool Publish = false;
  bool Replace = false;  // only with Publish
  bool Drop = false;     // never with Publish
  bool SkipFailing = false;  // only with Publish: publish the tables that can be carried
  bool Plan = false;         // print the carrier plan and stop; PostgreSQL is not touched
  std::vector<std::string> Carriers;  // "TABLE.COLUMN=TYPE", checked by ParseCarrierChoice
  // Only with Publish: the published tables' types, keys and columns.
  bool Exact = false;              // the carriers alone, no native type
  bool Jsonb = false;              // JSON columns become jsonb
  bool KeepSystemColumns = false;  // keep the snapshot id and source ordinal
  bool StrictKeys = false;         // a foreign key with violating rows refuses the publish
  bool Bootstrap = false;          // create the bookkeeping tables when missing
  std::vector<std::string> Types;  // TABLE.COLUMN=PGTYPE
  bool Clean = false;   // the clean subcommand: no Database, no Tables
  bool DryRun = false;  // with Clean: list only
};

// The options, or the status to exit with at once: 0 after --help or
// --version (printed to `out`), 2 after a usage error (the error and the
// usage line printed to `err`).
std::variant<Options, int> ParseCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace qarnstage
