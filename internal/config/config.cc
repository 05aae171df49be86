/*
 * Checks a settings record and renders it for printing. Validate runs its rules one after another
 * and stops at the first that fails. Describe turns the record into a list of Field values, each
 * with a plain and a source-like text, and joins them into two strings in one pass. The two secret
 * fields and the DSN are redacted before they enter that list, so the joining loop needs no rule
 * of its own for them. Nothing is cached: both parse the DSN again through
 * pgclient::ParseSettings.
 */
#include "internal/config/config.h"

#include <re2/re2.h>

#include <chrono>
#include <vector>

#include "internal/config/pattern.h"
#include "internal/pgclient/settings.h"
#include "internal/platform/text.h"

namespace config {

using platform::Errorf;
using platform::Fail;
using platform::Result;

namespace {

constexpr std::string_view kRedacted = "[redacted]";

// Compares exactly, case included. A further secret keyword has to be added here, or redactedDSN
// prints its value.
bool isSecretSetting(std::string_view keyword) {
  return keyword == "password" || keyword == "sslpassword";
}

// A key/value setting value, single-quoted when it would not read back bare.
std::string settingValue(std::string_view value) {
  // An empty value fails the first test and comes out as '', so that the keyword is not left with
  // nothing after its equals sign.
  if (!value.empty() && value.find_first_of(" \t\n\r\f\v'\\") == std::string_view::npos) {
    return std::string(value);
  }
  std::string out = "'";
  for (char c : value) {
    // A quote or backslash inside the quotes gets a backslash in front: it's becomes 'it\'s',
    // while a b only gains the outer quotes.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// The DSN's settings as the store reads them, secrets redacted. The pool sizes
// are left out: the configuration's own replace them.
std::string redactedDSN(const std::string& dsn) {
  if (dsn.empty()) return "";
  auto settings = pgclient::ParseSettings(dsn);
  // The raw string must not be shown here: without a parse there is no telling which part of it is
  // the password.
  if (!settings) return std::string(kRedacted);
  std::vector<std::pair<std::string, std::string>> shown = settings->ConnParams;
  // A zero timeout is left out rather than printed as 0. The cast drops fractions, so 1500 ms
  // shows as connect_timeout=1.
  if (settings->ConnectTimeout > Duration::zero()) {
    shown.emplace_back("connect_timeout",
                       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(settings->ConnectTimeout).count()));
  }
  shown.insert(shown.end(), settings->RuntimeParams.begin(), settings->RuntimeParams.end());
  std::string out;
  for (const auto& [keyword, value] : shown) {
    if (!out.empty()) out += ' ';
    out += keyword + "=" + (isSecretSetting(keyword) ? std::string(kRedacted) : settingValue(value));
  }
  return out;
}

// One setting ready to print: `plain` goes into the %v form and `source` into the %#v form. `name`
// is only a view, so it has to refer to text that outlives the Field, as the literals in Describe
// do.
struct Field {
  std::string_view name;
  std::string plain;
  std::string source;
};

Field textField(std::string_view name, const std::string& value) {
  return {name, value, platform::Quote(value)};
}

// An empty secret stays empty, so the output tells an unset secret from a set one.
Field secretField(std::string_view name, const std::string& value) {
  return textField(name, value.empty() ? value : std::string(kRedacted));
}

Field numberField(std::string_view name, std::int64_t value) {
  return {name, std::to_string(value), std::to_string(value)};
}

// Both texts count nanoseconds, but only the plain one carries the unit: 2 s gives 2000000000ns
// and 2000000000.
Field durationField(std::string_view name, Duration value) {
  return {name, std::to_string(value.count()) + "ns", std::to_string(value.count())};
}

Field boolField(std::string_view name, bool value) {
  const char* text = value ? "true" : "false";
  return {name, text, text};
}

// Zero passes. The 32-bit connection count widens to this overload, while durations take the one
// below.
Result<void> notNegative(std::string_view field, std::int64_t value) {
  if (value < 0) return Fail(Errorf("%s must not be negative, got %d", {field, value}));
  return {};
}

Result<void> notNegative(std::string_view field, Duration value) {
  if (value.count() < 0) return Fail(Errorf("%s must not be negative", {field}));
  return {};
}

}  // namespace

// One letter plus at most 47 further characters makes the limit of 48; an empty text fails because
// the letter is required.
const re2::RE2& schemaPattern() {
  static const re2::RE2* const pattern = compileFixedPattern("^[a-z][a-z0-9_]{0,47}$");
  return *pattern;
}

bool MatchesSchemaPattern(std::string_view text) { return re2::RE2::FullMatch(text, schemaPattern()); }

// The order of the checks decides which error is reported when several rules are broken.
platform::Result<void> Config::Validate() const {
  QARN_TRY(notNegative("QARNRequestTimeout", QARNRequestTimeout));
  QARN_TRY(notNegative("QARNSnapshotTimeout", QARNSnapshotTimeout));
  QARN_TRY(notNegative("QARNPageSize", QARNPageSize));
  QARN_TRY(notNegative("QARNMaxResponseBytes", QARNMaxResponseBytes));
  if (TargetDatabaseDSN.empty()) return Fail("TargetDatabaseDSN is required");
  // The parser's reason names what is wrong and never repeats the string.
  if (auto settings = pgclient::ParseSettings(TargetDatabaseDSN); !settings) {
    return Fail(Errorf("TargetDatabaseDSN cannot be parsed: %w", {settings.error()}));
  }
  if (!MatchesSchemaPattern(TargetSchema)) {
    return Fail(Errorf("TargetSchema %q is not a schema name of 1 to 48 lower-case letters, "
                       "digits or underscores starting with a letter",
                       {TargetSchema}));
  }
  if (TargetPGMaxConns < 1) {
    return Fail(Errorf("TargetPGMaxConns must be at least 1, got %d", {TargetPGMaxConns}));
  }
  QARN_TRY(notNegative("TargetPGMinConns", TargetPGMinConns));
  // Equal bounds are allowed: with a maximum of 4, a minimum of 4 passes and 5 fails.
  if (TargetPGMinConns > TargetPGMaxConns) {
    return Fail(Errorf("TargetPGMinConns %d exceeds TargetPGMaxConns %d",
                       {TargetPGMinConns, TargetPGMaxConns}));
  }
  QARN_TRY(notNegative("TargetPGConnectTimeout", TargetPGConnectTimeout));
  QARN_TRY(notNegative("SyncRetryMax", SyncRetryMax));
  QARN_TRY(notNegative("SyncRetryMin", SyncRetryMin));
  QARN_TRY(notNegative("SyncRetryMaxDelay", SyncRetryMaxDelay));
  QARN_TRY(notNegative("FileDownloadWorkers", FileDownloadWorkers));
  QARN_TRY(notNegative("TableDownloadWorkers", TableDownloadWorkers));
  return {};
}

platform::Formatted Describe(const Config& config) {
  // The order here is the order in print. A new Config member shows up only once it is listed, and
  // a secret one must go through secretField.
  const Field fields[] = {
      textField("ConfigFile", config.ConfigFile),
      textField("AppEnv", config.AppEnv),
      textField("LogLevel", config.LogLevel),
      textField("HTTPAddress", config.HTTPAddress),
      textField("QARNBaseURL", config.QARNBaseURL),
      textField("QARNClientID", config.QARNClientID),
      secretField("QARNClientSecret", config.QARNClientSecret),
      durationField("QARNRequestTimeout", config.QARNRequestTimeout),
      durationField("QARNSnapshotTimeout", config.QARNSnapshotTimeout),
      numberField("QARNPageSize", config.QARNPageSize),
      numberField("QARNMaxResponseBytes", config.QARNMaxResponseBytes),
      textField("TargetDatabaseDSN", redactedDSN(config.TargetDatabaseDSN)),
      textField("TargetSchema", config.TargetSchema),
      numberField("TargetPGMaxConns", config.TargetPGMaxConns),
      numberField("TargetPGMinConns", config.TargetPGMinConns),
      durationField("TargetPGConnectTimeout", config.TargetPGConnectTimeout),
      textField("SyncCron", config.SyncCron),
      boolField("SyncCronEnabled", config.SyncCronEnabled),
      boolField("SyncOnStart", config.SyncOnStart),
      textField("SQLiteBackupCron", config.SQLiteBackupCron),
      boolField("SQLiteBackupEnabled", config.SQLiteBackupEnabled),
      boolField("SQLiteBackupOnStart", config.SQLiteBackupOnStart),
      numberField("SyncRetryMax", config.SyncRetryMax),
      durationField("SyncRetryMin", config.SyncRetryMin),
      durationField("SyncRetryMaxDelay", config.SyncRetryMaxDelay),
      numberField("FileDownloadWorkers", config.FileDownloadWorkers),
      numberField("TableDownloadWorkers", config.TableDownloadWorkers),
      textField("SQLiteArchiveDir", config.SQLiteArchiveDir),
      secretField("AdminToken", config.AdminToken),
  };
  // The two forms differ in opening, separator and value text: a page size of 50 followed by a
  // limit of 100 reads "QARNPageSize:50 QARNMaxResponseBytes:100" in plain and "QARNPageSize:50,
  // QARNMaxResponseBytes:100" in source.
  platform::Formatted out{.plain = "{", .source = "config.Config{", .kind = "config.Config"};
  bool first = true;
  for (const Field& field : fields) {
    if (!first) {
      out.plain += ' ';
      out.source += ", ";
    }
    first = false;
    out.plain += std::string(field.name) + ":" + field.plain;
    out.source += std::string(field.name) + ":" + field.source;
  }
  out.plain += '}';
  out.source += '}';
  return out;
}

}  // namespace config
