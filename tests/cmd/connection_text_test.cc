// No text of the connection string reaches qarn-stage's log, its report or
// an error, whatever the string holds where: the target is named by what the
// server reports once connected.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/pgclient/settings.h"
#include "tests/cmd/command_support.h"
#include "tests/integration/pg_support.h"

namespace cmdtest {
namespace {

using nlohmann::json;

class ConnectionText : public testing::Test {
 protected:
  void SetUp() override {
    QARN_REQUIRE_PG();
    SQLiteFile file(database);
    file.AddNumberedTable("numbers", 3);
    auto settings = pgclient::ParseSettings(pgtest::Dsn());
    ASSERT_TRUE(settings.has_value());
    for (const auto& [keyword, value] : settings->ConnParams) params[keyword] = value;
  }

  Finished stage(const std::string& dsn) {
    return RunStage({"--dsn", dsn, "--schema", schema.Name(), "--drop", "--report", report, database});
  }

  TempDir dir;
  Schema schema;
  const std::string database = dir.Path("small.db");
  const std::string report = dir.Path("report.json");
  std::map<std::string, std::string> params;
};

TEST_F(ConnectionText, NoPartOfTheStringIsShownWhenTheConnectionFails) {
  const std::string server = params["host"] + ":" + params["port"];
  struct Case {
    std::string dsn;
    std::string secret;
  };
  const Case cases[] = {
      // An "@" in the password, not escaped: the host becomes "Secr3t@127.0.0.1".
      {"postgresql://" + params["user"] + ":My@Secr3t@" + server + "/" + params["dbname"], "Secr3t"},
      // A database name that is a connection string of its own is a name here.
      {"host=" + params["host"] + " port=" + params["port"] + " user=" + params["user"] + " dbname='host=" +
           params["host"] + " password=S3cret user=" + params["user"] + "'",
       "S3cret"},
      {"host=" + params["host"] + " port=" + params["port"] + " user=no_such_role_Secr3t dbname=" + params["dbname"],
       "Secr3t"},
  };
  for (const Case& c : cases) {
    const Finished run = stage(c.dsn);
    EXPECT_EQ(run.Status, 3) << c.dsn << "\n" << run.Err;
    EXPECT_NE(run.Err.find("qarn-stage: target: "), std::string::npos) << run.Err;
    EXPECT_EQ((run.Out + run.Err).find(c.secret), std::string::npos) << run.Out << run.Err;
    EXPECT_EQ(ReadText(report).find(c.secret), std::string::npos) << ReadText(report);
  }
}

TEST_F(ConnectionText, TheLogNamesTheTargetAsTheServerReportsIt) {
  const std::string dsn = pgtest::Dsn() + " password=S3cret options='-c search_path=S3cret'";
  const Finished run = stage(dsn);
  ASSERT_EQ(run.Status, 0) << run.Err;
  const std::string database = schema.Text("SELECT current_database()::text");
  const std::string port = schema.Text("SELECT inet_server_port()::text");
  const std::string want = "qarn-stage: " + this->database + " into schema " + schema.Name() + " of database " +
                           database.substr(0, database.size() - 2) + " on 127.0.0.1:" + port.substr(0, port.size() - 2) +
                           "\n";
  EXPECT_NE(run.Err.find(want), std::string::npos) << run.Err;
  EXPECT_EQ((run.Out + run.Err + ReadText(report)).find("S3cret"), std::string::npos) << run.Err;
}

}  // namespace
}  // namespace cmdtest
