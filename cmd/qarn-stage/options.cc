/*
 * Turns the argument vector into an Options value, or into an exit status when there is nothing to
 * run. ParseCommandLine looks at the first argument to choose between a run, verify and clean, and
 * declares only that mode's options on a CLI11 app. Each declaration binds a field of Options by
 * reference, so parsing fills the struct directly, and the rules between options (needs, excludes,
 * ranges) are enforced in the same pass. CLI11 reports help, version and errors as exceptions,
 * which are turned into text on the given streams and a status.
 */
#include "cmd/qarn-stage/options.h"

#include <CLI/CLI.hpp>

#include <ostream>

#include "cmd/qarn-stage/carrier_plan.h"
#include "cmd/qarn-stage/exit_status.h"

#ifndef QARN_STAGE_VERSION
#error "QARN_STAGE_VERSION must name the version"
#endif

namespace qarnstage {
namespace {

constexpr const char* kDescription =
    "Stages the tables of an SQLite database into PostgreSQL, proving every page and table by its "
    "digests, and reads each table back into a restore digest. Without --publish the verified stage "
    "tables are kept; with it they become the tables of their names, in one transaction.";

// The help of a run and of verify both end with this text. Its numbers are written out by hand, so
// a change to the exit constants has to be repeated here and in kCleanFooter.
constexpr const char* kFooter =
    "Exit status: 0 every table verified (and published; with --plan: every column can be carried), 1 a table "
    "failed or cannot be carried, 2 usage, configuration or SQLite file error, 3 the target cannot be "
    "reached, prepared or locked, or the lock was lost, 4 the publish's COMMIT was sent and whether it "
    "committed is unknown, 130/143 cancelled by SIGINT/SIGTERM (the stage tables dropped; any that could "
    "not be are named).\n"
    "Environment: QARN_SYNC_TARGET_DATABASE_DSN, QARN_SYNC_TARGET_SCHEMA, QARN_SYNC_TARGET_PG_MAX_CONNS, "
    "QARN_SYNC_TARGET_PG_MIN_CONNS, QARN_SYNC_TARGET_PG_CONNECT_TIMEOUT, QARN_SYNC_QARN_PAGE_SIZE, "
    "QARN_SYNC_TABLE_DOWNLOAD_WORKERS; QARN_SYNC_TEST_PG_DSN when no DSN is given otherwise.\n"
    "qarn-stage clean [--schema S] [--dry-run] drops the stage tables that runs left behind "
    "(qarn-stage clean --help).";

constexpr const char* kCleanDescription =
    "Drops every stage table in the target schema (the names the store generates for tables, files "
    "and chunks), listing each, with the store's advisory lock held so that no loader works on the "
    "schema meanwhile. With --dry-run it lists them only.";

constexpr const char* kCleanFooter =
    "Exit status: 0 every stage table dropped (or, with --dry-run, listed), 1 a stage table could not "
    "be dropped, 2 usage or configuration error, 3 the target cannot be reached, prepared or locked "
    "(a loader holds the lock), 130/143 cancelled by SIGINT/SIGTERM.";

constexpr const char* kCleanUsage =
    "usage: qarn-stage clean [--dsn DSN] [--schema S] [--env-file F] [--dry-run]\n"
    "run qarn-stage clean --help for the options";

// The file, its tables and the target: what a run and verify both take.
void declareSourceAndTarget(CLI::App& app, Options& options, const char* tables) {
  // Positionals are filled in the order of their declaration, so DATABASE has to come before
  // TABLE, whose vector takes those that remain: "a.db users orders" gives Database a.db and
  // Tables users and orders.
  app.add_option("DATABASE", options.Database, "the SQLite database file (opened read-only)")->required();
  app.add_option("TABLE", options.Tables, tables);
  app.add_option("--dsn", options.DSN, "target PostgreSQL connection string (key/value or URL)");
  app.add_option("--schema", options.Schema, "target schema (default qarn_backup)");
  app.add_option("--env-file", options.EnvFile, "read settings from this KEY=VALUE file")
      ->check(CLI::ExistingFile);
}

void declare(CLI::App& app, Options& options) {
  declareSourceAndTarget(app, options, "tables to stage (default: every carried table)");
  // The bounds are inclusive: 1 and 64 pass, 0 and 65 are usage errors. When the option is absent,
  // the optional stays empty, which keeps "not given" apart from any number.
  app.add_option("--jobs,-j", options.Jobs, "tables staged at once (default: the smaller of 4 and the cores)")
      ->check(CLI::Range(1, 64));
  app.add_option("--page-rows", options.PageRows, "rows per page read from SQLite (default 5000)")
      ->check(CLI::Range(std::int64_t{1}, std::int64_t{1'000'000}));
  // CLI11 runs a transform ahead of the checks, so the range applies to the converted number:
  // 64MiB becomes 67108864 before it is compared. With false, AsSizeValue also reads KB as 1024
  // bytes. The upper bound, 1 << 40, is 1 TiB.
  app.add_option("--page-bytes", options.PageBytes,
                 "a page ends once its values hold this many bytes, e.g. 64MiB (default 32MiB)")
      ->transform(CLI::AsSizeValue(false))
      ->check(CLI::Range(std::int64_t{1}, std::int64_t{1} << 40));
  app.add_option("--report", options.ReportPath, "write a JSON report to this file");
  app.add_flag("--quiet,-q", options.Quiet, "no progress and no summary; errors and kept stage tables only");
  // The pointer is kept so that the options below can be tied to this one. With needs(publish),
  // giving such an option without --publish is a parse error, so later code can rely on Replace,
  // Exact and the like being set only together with Publish.
  CLI::Option* publish =
      app.add_flag("--publish", options.Publish, "once every table is verified, make each the table of its name");
  app.add_flag("--replace", options.Replace, "with --publish: replace tables that exist already")->needs(publish);
  app.add_flag("--exact", options.Exact, "with --publish: publish the carrier types alone, no native type")
      ->needs(publish);
  app.add_flag("--jsonb", options.Jsonb,
               "with --publish: JSON columns become jsonb (PostgreSQL rewrites the document text)")
      ->needs(publish);
  app.add_option("--type", options.Types,
                 "with --publish: TABLE.COLUMN=PGTYPE, publish that column as PGTYPE when every value comes back "
                 "identical (repeatable)")
      ->needs(publish);
  app.add_flag("--keep-system-columns", options.KeepSystemColumns,
               "with --publish: keep the snapshot id and source ordinal columns")
      ->needs(publish);
  app.add_flag("--strict-keys", options.StrictKeys,
               "with --publish: refuse the publish when rows violate a foreign key (default: NOT VALID)")
      ->needs(publish);
  app.add_flag("--bootstrap", options.Bootstrap,
               "with --publish: create the bookkeeping tables that record the publish when they are missing")
      ->needs(publish);
  // The one option that --publish rules out: giving both is a parse error, so Drop and Publish are
  // not both true in a returned Options.
  app.add_flag("--drop", options.Drop, "drop the verified stage tables at the end (a verification run)")
      ->excludes(publish);
  app.add_flag("--skip-failing", options.SkipFailing,
               "with --publish: publish the tables that can be carried when others cannot")
      ->needs(publish);
  app.add_flag("--plan", options.Plan,
               "print each column's carrier (the PostgreSQL type that holds its values) and stop; "
               "PostgreSQL is not touched");
  // A CLI11 validator returns an empty string to accept and a message to refuse. The parsed choice
  // is dropped here and the text itself is stored, so code that needs the choice has to parse
  // Carriers again; the check only makes a malformed one fail as a usage error.
  app.add_option("--carrier", options.Carriers,
                 "TABLE.COLUMN=TYPE: carry the column as TYPE (text, jsonb, smallint, bigint, double precision, "
                 "bytea); repeatable")
      ->check(CLI::Validator(
          [](std::string& text) {
            auto choice = ParseCarrierChoice(text);
            return choice ? std::string() : choice.error().message();
          },
          "TABLE.COLUMN=TYPE"));
  // CLI11 throws CallForVersion with this text when the flag is given, and ParseCommandLine prints
  // it.
  app.set_version_flag("--version", std::string("qarn-stage ") + QARN_STAGE_VERSION);
}

constexpr const char* kVerifyDescription =
    "Compares an SQLite database with what qarn-stage --publish made of it, without loading anything: "
    "per table equal, or the first row that differs by its key, or the row counts.";

// Verify takes the shared options alone, so "qarn-stage verify --jobs 2 a.db" is a usage error.
void declareVerify(CLI::App& app, Options& options) {
  declareSourceAndTarget(app, options, "tables to compare (default: every carried table)");
}

// `qarn-stage clean`: the options that name the target, and --dry-run.
void declareClean(CLI::App& app, Options& options) {
  // These are declared again instead of through declareSourceAndTarget, which would make DATABASE
  // required. With no positional declared, "qarn-stage clean a.db" is refused.
  app.add_option("--dsn", options.DSN, "target PostgreSQL connection string (key/value or URL)");
  app.add_option("--schema", options.Schema, "target schema (default qarn_backup)");
  app.add_option("--env-file", options.EnvFile, "read settings from this KEY=VALUE file")->check(CLI::ExistingFile);
  app.add_flag("--dry-run", options.DryRun, "list the stage tables, drop nothing");
}

}  // namespace

std::variant<Options, int> ParseCommandLine(int argc, const char* const* argv, std::ostream& out,
                                            std::ostream& err) {
  // Declared before app, which holds references into it until the function returns.
  Options options;
  // Only the first argument selects a mode: in "qarn-stage --quiet clean", the word clean is the
  // DATABASE. A database file named clean or verify can be given as ./clean or ./verify.
  const std::string_view first = argc > 1 ? argv[1] : "";
  options.Verify = first == "verify";
  options.Clean = first == "clean";
  CLI::App app(options.Verify ? kVerifyDescription : options.Clean ? kCleanDescription : kDescription,
               options.Verify ? "qarn-stage verify" : options.Clean ? "qarn-stage clean" : "qarn-stage");
  app.footer(options.Clean ? kCleanFooter : kFooter);
  if (options.Verify) {
    declareVerify(app, options);
  } else if (options.Clean) {
    declareClean(app, options);
  } else {
    declare(app, options);
  }
  // For "qarn-stage clean --dry-run", argc 3 becomes 2 and argv starts at "clean", which the
  // parser then skips as the program's name.
  const int subcommand = options.Verify || options.Clean ? 1 : 0;
  // The help and version exceptions derive from CLI::ParseError, so their handlers have to stand
  // before the general one; after it, --help would be reported as an error with the usage status.
  try {
    // The program's name, and "verify" or "clean", are not arguments.
    app.parse(argc - subcommand, argv + subcommand);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return kExitVerified;
  } catch (const CLI::CallForAllHelp&) {
    out << app.help();
    return kExitVerified;
  } catch (const CLI::CallForVersion& version) {
    out << version.what() << '\n';
    return kExitVerified;
  } catch (const CLI::ParseError& error) {
    err << "qarn-stage: " << error.what() << '\n';
    if (options.Clean) {
      err << kCleanUsage << '\n';
    } else {
      err << (options.Verify ? kVerifyUsageLine : kUsageLine) << "\nrun qarn-stage --help for the options\n";
    }
    return kExitUsage;
  }
  return options;
}

}  // namespace qarnstage
