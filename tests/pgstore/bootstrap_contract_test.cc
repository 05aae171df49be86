/*
 * Exercises checkBootstrapContract, which judges a SQL script as text without running it. The
 * tables fix its four stages and their order: the number of matching CREATE TABLE statements, the
 * names they create, forbidden texts, and required texts. The first stage that fails supplies the
 * message, so a script meant for a later stage has to pass the earlier ones. Most scripts are
 * therefore a valid fixture with one change, and the last tests turn to the repository's own
 * script and its path.
 */
#include "internal/pgstore/bootstrap_contract.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/platform/file.h"

namespace pgstore {
namespace {

// Ends in the dot so that a table name can be appended directly. It has to stay above kFiveTables,
// which is built from it during the file's initialization in order of definition.
const std::string kCreate = "CREATE TABLE IF NOT EXISTS qarn_backup.";

const std::string kFiveTables = kCreate + "_zem_backup_sync_state (\n  id text\n);\n" +
                                kCreate + "_zem_backup_schema_catalog (\n  id text\n);\n" +
                                kCreate + "_zem_backup_files (\n  id text\n);\n" +
                                kCreate + "_zem_backup_file_chunks (\n  id text\n);\n" +
                                kCreate + "_zem_backup_secret_bundle (\n  id text\n);\n";

// The required texts sit in SQL comment lines and still satisfy the check, because it searches the
// script's text and does not look for real columns. As these lines do not start with CREATE, they
// leave the table count alone.
const std::string kRequired =
    "-- schema_contract_version secret_content_hmac_sha256 restore_content_sha256\n"
    "-- manifest_json jsonb, modified_at timestamptz, protocol_version text, schema_version text\n";

// The valid fixture with the first occurrence of `from` replaced by `to`.
std::string validWith(const std::string& from, const std::string& to) {
  std::string script = kFiveTables + kRequired;
  const std::size_t at = script.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // Replacing at npos would throw std::out_of_range. A fixture text that is not found is reported
  // by the expectation above, and the script goes back unchanged.
  if (at != std::string::npos) script.replace(at, from.size(), to);
  return script;
}

// A script creating the named tables, in order, with every required text.
std::string scriptOf(std::initializer_list<std::string_view> names) {
  // Give five names where a case is meant to get past the count check.
  std::string script;
  for (std::string_view name : names) script += kCreate + std::string(name) + " (\n  id text\n);\n";
  return script + kRequired;
}

// Success and failure become one string, so a case can state its whole expectation, the exact
// message included, in a single field.
std::string outcome(std::string_view script) {
  const platform::Result<void> held = checkBootstrapContract(script);
  return held ? "ok" : held.error().message();
}

TEST(BootstrapContract, CountsOnlyMatchingStatements) {
  // How to read an "ok" here depends on the script. Where a sixth statement was added, it shows
  // that the statement was not counted, as the count would otherwise be 6; where one of the five
  // was rewritten, it shows that the new form still counts, as the count would otherwise be 4.
  // Together the cases describe a match that begins at the start of a line, ignores letter case,
  // wants single spaces inside the keywords and takes spaces, tabs or line ends before the schema.
  static const struct Case {
    const char* name;
    std::string script;
    std::string want;
  } kCases[] = {
      {"five tables and every required text", kFiveTables + kRequired, "ok"},
      {"empty script", "", "bootstrap table count=0 want=5"},
      {"a sixth table", kFiveTables + kCreate + "_zem_backup_extra (\n);\n" + kRequired,
       "bootstrap table count=6 want=5"},
      {"a sixth table with a source name fails on the count first",
       kFiveTables + kCreate + "qarn_rooms (\n);\n" + kRequired, "bootstrap table count=6 want=5"},
      {"four tables", validWith(kCreate + "_zem_backup_files", "CREATE TABLE qarn_backup._zem_backup_files"),
       "bootstrap table count=4 want=5"},
      {"lower-case statement",
       validWith(kCreate + "_zem_backup_files (", "create table if not exists qarn_backup._zem_backup_files ("), "ok"},
      {"mixed-case schema qualifier",
       validWith(kCreate + "_zem_backup_files", "Create Table If Not Exists QARN_BACKUP._zem_backup_files"), "ok"},
      {"qualifier on the next line",
       validWith(kCreate + "_zem_backup_files", "CREATE TABLE IF NOT EXISTS\n\t qarn_backup._zem_backup_files"),
       "ok"},
      {"name directly followed by a parenthesis",
       validWith("_zem_backup_files (", "_zem_backup_files("), "ok"},
      {"carriage return line ends", validWith("_zem_backup_files (\n", "_zem_backup_files\r\n(\r\n"), "ok"},
      {"indented statement not counted", kFiveTables + "  " + kCreate + "_zem_backup_extra (\n);\n" + kRequired, "ok"},
      {"statement without IF NOT EXISTS not counted",
       kFiveTables + "CREATE TABLE qarn_backup._zem_backup_extra (\n);\n" + kRequired, "ok"},
      {"table in another schema not counted",
       kFiveTables + "CREATE TABLE IF NOT EXISTS public._zem_backup_extra (\n);\n" + kRequired, "ok"},
      {"two spaces inside the keywords not counted",
       kFiveTables + "CREATE TABLE  IF NOT EXISTS qarn_backup._zem_backup_extra (\n);\n" + kRequired, "ok"},
      {"vertical tab is not whitespace",
       kFiveTables + "CREATE TABLE IF NOT EXISTS\vqarn_backup._zem_backup_extra (\n);\n" + kRequired, "ok"},
      {"statement inside a comment line not counted",
       kFiveTables + "-- " + kCreate + "_zem_backup_extra (\n" + kRequired, "ok"},
      {"a name with bytes that are not UTF-8 is counted",
       kFiveTables + kCreate + "\xff\xfe (\n);\n" + kRequired, "bootstrap table count=6 want=5"},
  };
  for (const Case& c : kCases) EXPECT_EQ(outcome(c.script), c.want) << c.name;
}

TEST(BootstrapContract, AcceptsOnlyTheFiveFixedNames) {
  // The name is taken as written, up to whitespace or a parenthesis, and compared exactly. Quotes,
  // capitals and a trailing semicolon thus belong to it and make it unexpected. Each match is
  // looked up on its own, so a repeated name passes. In the messages the name is quoted and its
  // inner quotes are escaped.
  static const struct Case {
    const char* name;
    std::string script;
    std::string want;
  } kCases[] = {
      {"duplicate name still five matches",
       validWith("_zem_backup_secret_bundle", "_zem_backup_files"), "ok"},
      {"quoted name keeps its quotes",
       validWith("qarn_backup._zem_backup_files", "qarn_backup.\"_zem_backup_files\""),
       R"(unexpected static bootstrap table "\"_zem_backup_files\"")"},
      {"source table", validWith("_zem_backup_files", "sys_auth_api_clients"),
       R"(unexpected static bootstrap table "sys_auth_api_clients")"},
      {"letter case is significant in names", validWith("_zem_backup_files", "_ZEM_BACKUP_FILES"),
       R"(unexpected static bootstrap table "_ZEM_BACKUP_FILES")"},
      {"the capture runs to whitespace or a parenthesis", validWith("_zem_backup_files (", "_zem_backup_files; ("),
       R"(unexpected static bootstrap table "_zem_backup_files;")"},
      {"the first unexpected name in file order",
       scriptOf({"_zem_backup_sync_state", "first", "_zem_backup_files", "second", "_zem_backup_secret_bundle"}),
       R"(unexpected static bootstrap table "first")"},
      {"names are checked before forbidden texts",
       validWith("_zem_backup_files", "sync_runs"), R"(unexpected static bootstrap table "sync_runs")"},
  };
  for (const Case& c : kCases) EXPECT_EQ(outcome(c.script), c.want) << c.name;
}

TEST(BootstrapContract, RefusesForbiddenTextsAnywhere) {
  // Forbidden texts are found anywhere, comments included. The one reported is the first in the
  // check's own list, not in the script: with qarn_backup."sys_ standing before sync_table_runs on
  // the same line, sync_table_runs is named. The two source prefixes are forbidden together with
  // the opening quote, which is why the unquoted qarn_backup.qarn_rooms passes. The last case
  // lacks the required texts as well and shows which stage speaks first.
  static const struct Case {
    const char* name;
    std::string script;
    std::string want;
  } kCases[] = {
      {"run history in a comment", kFiveTables + "-- replaces the old sync_runs table\n" + kRequired,
       R"(bootstrap contains forbidden static object "sync_runs")"},
      {"table run history under its own name", kFiveTables + "-- sync_table_runs\n" + kRequired,
       R"(bootstrap contains forbidden static object "sync_table_runs")"},
      {"quoted source table of qarn", kFiveTables + "CREATE VIEW qarn_backup.\"qarn_rooms\" AS SELECT 1;\n" + kRequired,
       R"(bootstrap contains forbidden static object "qarn_backup.\"qarn_")"},
      {"quoted source table of sys", kFiveTables + "COMMENT ON TABLE qarn_backup.\"sys_users\" IS '';\n" + kRequired,
       R"(bootstrap contains forbidden static object "qarn_backup.\"sys_")"},
      {"forbidden texts in their order", kFiveTables + "-- qarn_backup.\"sys_ sync_table_runs\n" + kRequired,
       R"(bootstrap contains forbidden static object "sync_table_runs")"},
      {"unquoted source names are not forbidden texts", kFiveTables + "-- qarn_backup.qarn_rooms\n" + kRequired, "ok"},
      {"forbidden texts are checked before required ones", kFiveTables + "-- sync_runs\n",
       R"(bootstrap contains forbidden static object "sync_runs")"},
  };
  for (const Case& c : kCases) EXPECT_EQ(outcome(c.script), c.want) << c.name;
}

TEST(BootstrapContract, RequiresTheRestoreContractColumns) {
  // Required texts must occur character for character, so a second space, a tab or JSONB in
  // capitals counts as missing. The last script lacks two of them, secret_content_hmac_sha256 and
  // "protocol_version text"; only the one that comes first in the check's list is reported.
  static const struct Case {
    const char* name;
    std::string script;
    std::string want;
  } kCases[] = {
      {"no required text at all", kFiveTables,
       R"(bootstrap is missing restore contract column "schema_contract_version")"},
      {"two spaces", validWith("manifest_json jsonb", "manifest_json  jsonb"),
       R"(bootstrap is missing restore contract column "manifest_json jsonb")"},
      {"upper-case type", validWith("manifest_json jsonb", "manifest_json JSONB"),
       R"(bootstrap is missing restore contract column "manifest_json jsonb")"},
      {"tab instead of a space", validWith("modified_at timestamptz", "modified_at\ttimestamptz"),
       R"(bootstrap is missing restore contract column "modified_at timestamptz")"},
      {"last required text", validWith("schema_version text", "schema_version varchar"),
       R"(bootstrap is missing restore contract column "schema_version text")"},
      {"the first missing text in order",
       kFiveTables + "-- schema_contract_version restore_content_sha256 manifest_json jsonb\n" +
           "-- modified_at timestamptz schema_version text\n",
       R"(bootstrap is missing restore contract column "secret_content_hmac_sha256")"},
  };
  for (const Case& c : kCases) EXPECT_EQ(outcome(c.script), c.want) << c.name;
}

TEST(BootstrapContract, RepositoryScriptHoldsToTheContract) {
  // Reads the real script, so an edit to it that breaks the contract fails here. The path starts
  // from QARN_SOURCE_DIR and not from bootstrapScriptPath(), whose result is relative and depends
  // on the working directory.
  const platform::Result<std::string> script =
      platform::ReadFile(std::string(QARN_SOURCE_DIR) + "/sql/001_bootstrap_qarn_backup.sql");
  ASSERT_TRUE(script.has_value()) << script.error().message();
  EXPECT_EQ(outcome(*script), "ok");
}

TEST(BootstrapContract, ScriptPathLiesTwoLevelsUp) {
  EXPECT_EQ(bootstrapScriptPath(), "../../sql/001_bootstrap_qarn_backup.sql");
}

}  // namespace
}  // namespace pgstore
