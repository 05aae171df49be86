/*
 * Tests the text of the bootstrap script without running it. The table names are pulled out by a
 * regular expression and compared with a fixed list, then the whole script is searched for
 * forbidden and required texts. The first broken rule ends the test with its own error.
 */
#include "internal/pgstore/bootstrap_contract.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <vector>

#include "internal/platform/format.h"

namespace pgstore {
namespace {

constexpr std::array<std::string_view, 5> kFixedTables = {
    "_zem_backup_sync_state", "_zem_backup_schema_catalog", "_zem_backup_files",
    "_zem_backup_file_chunks", "_zem_backup_secret_bundle",
};

// The last two include the opening double quote, so they match quoted table names that begin this
// way.
constexpr std::array<std::string_view, 4> kForbiddenTexts = {
    "sync_runs", "sync_table_runs", "qarn_backup.\"qarn_", "qarn_backup.\"sys_",
};

// Spacing counts: "manifest_json jsonb" is found with exactly one blank between name and type.
constexpr std::array<std::string_view, 7> kRequiredTexts = {
    "schema_contract_version", "secret_content_hmac_sha256", "restore_content_sha256",
    "manifest_json jsonb",     "modified_at timestamptz",    "protocol_version text",
    "schema_version text",
};

// Matched byte by byte (Latin-1), so that a name holding bytes that are not
// valid UTF-8 is still counted and captured whole.
const RE2& tablePattern() {
  // "^" matches at a line start, so an indented statement is not seen. The name runs up to a blank
  // or "(" and keeps any quotes, so a quoted fixed name is not in kFixedTables.
  static const RE2 pattern(R"((?mi)^CREATE TABLE IF NOT EXISTS\s+qarn_backup\.([^\s(]+))", RE2::Latin1);
  return pattern;
}

std::vector<std::string> staticTables(std::string_view script) {
  std::vector<std::string> names;
  re2::StringPiece rest(script.data(), script.size());
  // Each match moves `rest` past the name, to a blank, a "(" or the end, so "^" at the new start
  // cannot match in the middle of a word.
  std::string name;
  while (RE2::FindAndConsume(&rest, tablePattern(), &name)) names.push_back(name);
  return names;
}

}  // namespace

std::string bootstrapScriptPath() {
  return (std::filesystem::path("..") / ".." / "sql" / "001_bootstrap_qarn_backup.sql").string();
}

platform::Result<void> checkBootstrapContract(std::string_view script) {
  const std::vector<std::string> tables = staticTables(script);
  if (tables.size() != 5) return platform::Fail(platform::Errorf("bootstrap table count=%d want=5", {tables.size()}));
  for (const std::string& table : tables) {
    if (std::find(kFixedTables.begin(), kFixedTables.end(), table) == kFixedTables.end()) {
      return platform::Fail(platform::Errorf("unexpected static bootstrap table %q", {table}));
    }
  }
  for (std::string_view text : kForbiddenTexts) {
    if (script.find(text) != std::string_view::npos) {
      return platform::Fail(platform::Errorf("bootstrap contains forbidden static object %q", {text}));
    }
  }
  for (std::string_view text : kRequiredTexts) {
    if (script.find(text) == std::string_view::npos) {
      return platform::Fail(platform::Errorf("bootstrap is missing restore contract column %q", {text}));
    }
  }
  return {};
}

}  // namespace pgstore
