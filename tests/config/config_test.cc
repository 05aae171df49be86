/*
 * Checks the two name patterns, the validation of a Config and its printed form, mostly through
 * tables of cases. The pattern tests put each sample through both the matching function and the
 * RE2 object, so the two have to agree. The validation tests start from validConfig(), break it
 * and compare the error message or search it. Three recognizable secrets are planted in the fields
 * and DSNs, so finding one of them in a message or a printed record means that it leaked.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <functional>
#include <string>

#include "internal/config/envfile.h"
#include "internal/platform/format.h"

namespace config {
namespace {

using namespace std::chrono_literals;

// The length limit is tested from both sides: "a" and 47 more letters make 48 characters and pass,
// 48 more make 49 and fail. The mixed name adds up to 1 + 15 + 16 + 15 + 1 = 48. Line breaks are
// tried at the start, at the end and in the middle, since an anchor that works by line would let
// them through.
TEST(SchemaPattern, MatchesWholeSchemaNames) {
  static const struct Case {
    std::string text;
    bool want;
  } kCases[] = {
      {"qarn_backup", true},
      {"a", true},
      {"a" + std::string(47, 'z'), true},
      {"z" + std::string(15, '0') + std::string(16, '_') + std::string(15, 'q') + "9", true},
      {"a" + std::string(48, 'z'), false},
      {"Qarn_backup", false},
      {"qarnBackup", false},
      {"1qarn", false},
      {"_qarn", false},
      {"qarn-backup", false},
      {"qarn backup", false},
      {"q\xc3\xa4rn", false},
      {"", false},
      {"qarn_backup\n", false},
      {"\nqarn_backup", false},
      {"qarn_backup\nother", false},
  };
  for (const Case& c : kCases) {
    // %q quotes and escapes the sample, so a line break or an empty string can be seen in the
    // failure output.
    EXPECT_EQ(MatchesSchemaPattern(c.text), c.want) << platform::Sprintf("%q", {c.text});
    EXPECT_EQ(re2::RE2::FullMatch(c.text, schemaPattern()), c.want)
        << platform::Sprintf("%q", {c.text});
  }
  // Even unanchored, "$" does not match before a trailing line break.
  EXPECT_FALSE(re2::RE2::PartialMatch("qarn_backup\n", schemaPattern()));
  // Equal addresses show that both calls return a reference to one object, not a pattern compiled
  // anew each time.
  EXPECT_EQ(&schemaPattern(), &schemaPattern());
}

// Unlike schema names, keys may have capitals and may start with an underscore; a leading digit,
// blanks and non-ASCII letters are still rejected. "KEY=VALUE" fails because the whole text has to
// be a key, not just its beginning.
TEST(EnvKeyPattern, MatchesWholeKeys) {
  static const struct Case {
    std::string text;
    bool want;
  } kCases[] = {
      {"QARN_SYNC_TEST_PG_DSN", true},
      {"_", true},
      {"_x", true},
      {"a1", true},
      {"Mixed_Case_9", true},
      {"1KEY", false},
      {"KEY-NAME", false},
      {"", false},
      {"KEY ", false},
      {" KEY", false},
      {"KEY\n", false},
      {"KEY=VALUE", false},
      {"K\xc3\x89Y", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(MatchesEnvKeyPattern(c.text), c.want) << platform::Sprintf("%q", {c.text});
    EXPECT_EQ(re2::RE2::FullMatch(c.text, envKeyPattern()), c.want)
        << platform::Sprintf("%q", {c.text});
  }
  // PartialMatch may match anywhere in the text, so a false result shows that the pattern carries
  // its own anchors.
  EXPECT_FALSE(re2::RE2::PartialMatch("KEY\n", envKeyPattern()));
}

// The three values differ from each other, so a leak can be traced to its field. The DSN password
// has no character that needs escaping, which lets the same literal stand in both the keyword and
// the URL form of a DSN.
const std::string kClientSecret = "client-s3cr3t";
const std::string kAdminToken = "adm1n-t0ken";
const std::string kDSNPassword = "hunter2";

// The record the live check builds, with every secret set.
Config validConfig() {
  // Fields not set here keep their defaults. The unchanged record must validate, so zero is
  // accepted for the page size, the retry count and the worker counts.
  Config config;
  config.TargetDatabaseDSN = "host=127.0.0.1 user=postgres password=" + kDSNPassword;
  config.TargetSchema = "qarn_backup";
  // With a maximum of 2, the cases below can place the minimum on the limit (2, valid) and just
  // above it (3, refused).
  config.TargetPGMaxConns = 2;
  config.TargetPGMinConns = 0;
  config.TargetPGConnectTimeout = 5s;
  config.QARNClientSecret = kClientSecret;
  config.AdminToken = kAdminToken;
  return config;
}

// Messages are compared whole, so rewording one in Validate() means changing its case here. The
// DSN cases also fix what a parse error may say: it can suggest a known setting, as with "host"
// for "hots", but it does not repeat the text that was given.
TEST(Validate, HoldsTheRecordToItsRules) {
  static const struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string want;  // empty: valid
  } kCases[] = {
      {"live check record", [](Config&) {}, ""},
      {"URL DSN", [](Config& c) { c.TargetDatabaseDSN = "postgresql://u:" + kDSNPassword + "@h/db"; }, ""},
      {"zero connect timeout", [](Config& c) { c.TargetPGConnectTimeout = 0s; }, ""},
      {"DSN naming pool sizes, as the store accepts it",
       [](Config& c) { c.TargetDatabaseDSN = "host=h pool_max_conns=9 pool_min_conns=1"; }, ""},
      {"min equals max", [](Config& c) { c.TargetPGMinConns = 2; }, ""},
      {"no DSN", [](Config& c) { c.TargetDatabaseDSN.clear(); }, "TargetDatabaseDSN is required"},
      {"unparsable DSN",
       [](Config& c) { c.TargetDatabaseDSN = "password=" + kDSNPassword + " host='open"; },
       "TargetDatabaseDSN cannot be parsed: unterminated quoted connection value"},
      {"unknown DSN setting", [](Config& c) { c.TargetDatabaseDSN = "password=" + kDSNPassword + " hots=x"; },
       R"(TargetDatabaseDSN cannot be parsed: invalid connection option (did you mean "host"?))"},
      {"unknown URL DSN parameter",
       [](Config& c) { c.TargetDatabaseDSN = "postgresql://u:" + kDSNPassword + "@h/d?hots=x"; },
       R"(TargetDatabaseDSN cannot be parsed: invalid URI query parameter (did you mean "host"?))"},
      {"URL DSN query item without \"=\"",
       [](Config& c) { c.TargetDatabaseDSN = "postgresql://u@h/d?password" + kDSNPassword; },
       R"(TargetDatabaseDSN cannot be parsed: invalid URI query parameter (did you mean "password"?))"},
      {"broken URL DSN", [](Config& c) { c.TargetDatabaseDSN = "postgresql://u:" + kDSNPassword + "@[::1"; },
       "TargetDatabaseDSN cannot be parsed: invalid connection URI"},
      {"URL after a blank is no URL", [](Config& c) { c.TargetDatabaseDSN = " postgres://evil/db=x"; },
       "TargetDatabaseDSN cannot be parsed: invalid connection option"},
      {"capital in schema", [](Config& c) { c.TargetSchema = "Qarn"; },
       R"(TargetSchema "Qarn" is not a schema name of 1 to 48 lower-case letters, digits or underscores starting with a letter)"},
      {"schema with line break", [](Config& c) { c.TargetSchema = "qarn_backup\n"; },
       R"(TargetSchema "qarn_backup\n" is not a schema name of 1 to 48 lower-case letters, digits or underscores starting with a letter)"},
      {"empty schema", [](Config& c) { c.TargetSchema.clear(); },
       R"(TargetSchema "" is not a schema name of 1 to 48 lower-case letters, digits or underscores starting with a letter)"},
      {"no connections", [](Config& c) { c.TargetPGMaxConns = 0; },
       "TargetPGMaxConns must be at least 1, got 0"},
      {"negative minimum", [](Config& c) { c.TargetPGMinConns = -1; },
       "TargetPGMinConns must not be negative, got -1"},
      {"minimum above maximum", [](Config& c) { c.TargetPGMinConns = 3; },
       "TargetPGMinConns 3 exceeds TargetPGMaxConns 2"},
      {"negative connect timeout", [](Config& c) { c.TargetPGConnectTimeout = -1ns; },
       "TargetPGConnectTimeout must not be negative"},
      {"negative request timeout", [](Config& c) { c.QARNRequestTimeout = -1s; },
       "QARNRequestTimeout must not be negative"},
      {"negative snapshot timeout", [](Config& c) { c.QARNSnapshotTimeout = -1s; },
       "QARNSnapshotTimeout must not be negative"},
      {"negative page size", [](Config& c) { c.QARNPageSize = -1; },
       "QARNPageSize must not be negative, got -1"},
      {"negative response limit", [](Config& c) { c.QARNMaxResponseBytes = -7; },
       "QARNMaxResponseBytes must not be negative, got -7"},
      {"negative retries", [](Config& c) { c.SyncRetryMax = -1; },
       "SyncRetryMax must not be negative, got -1"},
      {"negative retry wait", [](Config& c) { c.SyncRetryMin = -1ms; },
       "SyncRetryMin must not be negative"},
      {"negative retry delay", [](Config& c) { c.SyncRetryMaxDelay = -1ms; },
       "SyncRetryMaxDelay must not be negative"},
      {"negative file workers", [](Config& c) { c.FileDownloadWorkers = -2; },
       "FileDownloadWorkers must not be negative, got -2"},
      {"negative table workers", [](Config& c) { c.TableDownloadWorkers = -3; },
       "TableDownloadWorkers must not be negative, got -3"},
      {"DSN before schema",
       [](Config& c) {
         // Two fields are wrong here and in the next two cases, and only the first may be
         // reported. They pin the order of the checks: DSN before schema, schema before pool size.
         c.TargetDatabaseDSN.clear();
         c.TargetSchema = std::string("X");
       },
       "TargetDatabaseDSN is required"},
      {"schema before pool size",
       [](Config& c) {
         c.TargetSchema = std::string("X");
         c.TargetPGMaxConns = 0;
       },
       R"(TargetSchema "X" is not a schema name of 1 to 48 lower-case letters, digits or underscores starting with a letter)"},
      {"fields in record order",
       [](Config& c) {
         // The page size comes before the DSN in the record, as the printed form below shows, so
         // it is reported although the DSN is missing as well.
         c.QARNPageSize = -1;
         c.TargetDatabaseDSN.clear();
       },
       "QARNPageSize must not be negative, got -1"},
  };
  for (const Case& c : kCases) {
    // A fresh record for each case keeps one case's change from reaching the next.
    Config config = validConfig();
    c.change(config);
    const platform::Result<void> result = config.Validate();
    if (c.want.empty()) {
      // The streamed part is evaluated only when the check fails, so error() is not read from a
      // successful result.
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
      continue;
    }
    // An assertion, not an expectation, because the next line reads the error. A case that
    // validates against expectation ends the test here, and the later cases do not run.
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().message(), c.want) << c.name;
  }
}

TEST(Describe, PrintsEveryFieldButNoSecret) {
  const Config config = validConfig();
  // The full text pins the field names and their order, so a field added to Config has to be added
  // here too. The 5s timeout appears as its count of nanoseconds, 5000000000. The DSN is not
  // echoed as written: host came first in the input and comes last in the output.
  EXPECT_EQ(platform::Sprintf("%#v", {config}),
            "config.Config{ConfigFile:\"\", AppEnv:\"\", LogLevel:\"\", HTTPAddress:\"\", "
            "QARNBaseURL:\"\", QARNClientID:\"\", QARNClientSecret:\"[redacted]\", "
            "QARNRequestTimeout:0, QARNSnapshotTimeout:0, QARNPageSize:0, QARNMaxResponseBytes:0, "
            "TargetDatabaseDSN:\"user=postgres password=[redacted] host=127.0.0.1\", "
            "TargetSchema:\"qarn_backup\", TargetPGMaxConns:2, TargetPGMinConns:0, "
            "TargetPGConnectTimeout:5000000000, SyncCron:\"\", SyncCronEnabled:false, "
            "SyncOnStart:false, SQLiteBackupCron:\"\", SQLiteBackupEnabled:false, "
            "SQLiteBackupOnStart:false, SyncRetryMax:0, SyncRetryMin:0, SyncRetryMaxDelay:0, "
            "FileDownloadWorkers:0, TableDownloadWorkers:0, SQLiteArchiveDir:\"\", "
            "AdminToken:\"[redacted]\"}");
  EXPECT_EQ(platform::Sprintf("%T", {config}), "config.Config");
  // An unset secret prints as nothing, not as "[redacted]", so the output tells whether one is
  // configured. AdminToken is the last field, hence the closing brace right after its colon.
  Config empty;
  const std::string plain = platform::Sprintf("%v", {empty});
  EXPECT_NE(plain.find("QARNClientSecret: "), std::string::npos) << plain;
  EXPECT_NE(plain.find("TargetDatabaseDSN: "), std::string::npos) << plain;
  EXPECT_NE(plain.find("AdminToken:}"), std::string::npos) << plain;
}

// A DSN is parsed and written out again as keyword settings, also when it came as a URL. The
// quoted password with a blank and an escaped quote has to vanish as one value, and sslpassword is
// hidden like password. A DSN that cannot be parsed is replaced whole, since nothing then tells
// where its password ends. The pool settings are left out of the output.
TEST(Describe, RedactsTheDSNPasswordInEveryForm) {
  static const struct Case {
    std::string dsn;
    std::string want;
  } kCases[] = {
      {"host=db password=" + kDSNPassword, "password=[redacted] host=db"},
      {"password = '" + kDSNPassword + " x\\'y' dbname=x",
       "password=[redacted] dbname=x"},
      {"postgresql://u:" + kDSNPassword + "@db:5433/x", "user=u password=[redacted] dbname=x host=db port=5433"},
      {"postgres://db/x?password=" + kDSNPassword + "&sslpassword=" + kDSNPassword,
       "password=[redacted] dbname=x host=db sslpassword=[redacted]"},
      {"host='open password=" + kDSNPassword, "[redacted]"},
      {"postgresql://u:" + kDSNPassword + "@db/x?bogus=1", "[redacted]"},
      {"application_name='my app'", "application_name='my app'"},
      {"host=db pool_max_conns=5 connect_timeout=7", "host=db connect_timeout=7"},
  };
  for (const Case& c : kCases) {
    Config config;
    config.TargetDatabaseDSN = c.dsn;
    const std::string plain = platform::Sprintf("%v", {config});
    const std::string source = platform::Sprintf("%#v", {config});
    // Searching from the field's name up to the next field's name makes this an exact comparison
    // of the printed DSN, so extra text before or after it fails.
    EXPECT_NE(plain.find("TargetDatabaseDSN:" + c.want + " TargetSchema:"), std::string::npos)
        << c.dsn << "\n" << plain;
    // The password is looked for in the whole output of both formats, not only in the DSN field.
    EXPECT_EQ(plain.find(kDSNPassword), std::string::npos) << plain;
    EXPECT_EQ(source.find(kDSNPassword), std::string::npos) << source;
  }
}

TEST(Validate, MessagesHoldNoSecret) {
  // The broken DSNs put the password where an error message might quote it: inside an unterminated
  // value, in a URL, in a parameter without "=", and as part of an option name, as in
  // "passwordhunter2=x". The last two cases break other fields while the secrets are set.
  static const std::function<void(Config&)> kBreaks[] = {
      [](Config& c) { c.TargetDatabaseDSN = "host='x password=" + kDSNPassword; },
      [](Config& c) { c.TargetDatabaseDSN = "postgresql://u:" + kDSNPassword + "@h/d?x=1"; },
      [](Config& c) { c.TargetDatabaseDSN = "postgresql://u:" + kDSNPassword + "@[::1"; },
      [](Config& c) { c.TargetDatabaseDSN = "password=" + kDSNPassword + " hots"; },
      [](Config& c) { c.TargetDatabaseDSN = "postgresql://u@h/d?password" + kDSNPassword; },
      [](Config& c) { c.TargetDatabaseDSN = "host=h password" + kDSNPassword + "=x"; },
      [](Config& c) { c.TargetSchema = "Bad"; },
      [](Config& c) { c.TargetPGMaxConns = -1; },
  };
  for (const auto& brk : kBreaks) {
    Config config = validConfig();
    brk(config);
    const platform::Result<void> result = config.Validate();
    // Each change has to make the record invalid; otherwise there would be no message to search.
    ASSERT_FALSE(result.has_value());
    // The client secret and the admin token are searched for as well, because validConfig() sets
    // them in each of these records.
    for (const std::string& secret : {kDSNPassword, kClientSecret, kAdminToken}) {
      EXPECT_EQ(result.error().message().find(secret), std::string::npos)
          << result.error().message();
    }
  }
}

}  // namespace
}  // namespace config
