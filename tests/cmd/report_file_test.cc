// Where qarn-stage writes its report: never over the database or the
// environment file it reads, however they are named; through a link to its
// target; into a device or a pipe in place; over a regular file only through
// a temporary of its own. The runs name a closed port, so each ends with
// status 3 and writes its report without a server.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/cmd/command_support.h"
#include "tests/integration/pg_support.h"

namespace cmdtest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ReportFile : public testing::Test {
 protected:
  void SetUp() override {
    SQLiteFile file(database);
    file.AddNumberedTable("numbers", 3);
    file.Close();
    databaseBytes = ReadText(database);
    std::ofstream(envFile) << "QARN_SYNC_TARGET_SCHEMA=qarn_backup\n";
  }

  Finished stage(const std::string& report) {
    const std::string dsn = "host=127.0.0.1 port=" + std::to_string(pgtest::ClosedPort());
    return RunStage({"--dsn", dsn, "--env-file", envFile, "--report", report, database});
  }

  TempDir dir;
  const std::string database = dir.Path("X.sqlite");
  const std::string envFile = dir.Path("qarn.env");
  std::string databaseBytes;
};

bool isReport(const std::string& text) {
  const json doc = json::parse(text, nullptr, false);
  return !doc.is_discarded() && doc.contains("exit_status") && doc["exit_status"] == 3;
}

TEST_F(ReportFile, ARunInputIsNeverTheReportHoweverItIsNamed) {
  fs::create_directory(dir.Path("sub"));
  fs::create_hard_link(database, dir.Path("hard.sqlite"));
  fs::create_symlink(database, dir.Path("link.sqlite"));
  fs::create_symlink(envFile, dir.Path("env.link"));
  struct Case {
    std::string report;
    std::string names;  // the input the message names
  };
  const Case cases[] = {
      {database, "the SQLite database " + database},
      {dir.Path("sub/../X.sqlite"), "the SQLite database " + database},
      {dir.Path("hard.sqlite"), "the SQLite database " + database},
      {dir.Path("link.sqlite"), "the SQLite database " + database},
      {envFile, "the environment file " + envFile},
      {dir.Path("env.link"), "the environment file " + envFile},
  };
  for (const Case& c : cases) {
    const Finished run = stage(c.report);
    EXPECT_EQ(run.Status, 2) << c.report << "\n" << run.Err;
    EXPECT_EQ(run.Err, "qarn-stage: the report " + c.report + " would overwrite " + c.names + "\n");
    EXPECT_EQ(ReadText(database), databaseBytes) << c.report;
    EXPECT_EQ(ReadText(envFile), "QARN_SYNC_TARGET_SCHEMA=qarn_backup\n") << c.report;
    EXPECT_TRUE(fs::is_symlink(dir.Path("link.sqlite")));
  }
  for (const fs::directory_entry& entry : fs::directory_iterator(dir.Path("."))) {
    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

TEST_F(ReportFile, ANameThatIsTheDatabaseBeforeItExistsIsRefused) {
  const std::string missing = dir.Path("missing.sqlite");
  const std::string dsn = "host=127.0.0.1 port=" + std::to_string(pgtest::ClosedPort());
  const Finished run = RunStage({"--dsn", dsn, "--report", dir.Path("./missing.sqlite"), missing});
  EXPECT_EQ(run.Status, 2);
  EXPECT_EQ(run.Err, "qarn-stage: the report " + dir.Path("./missing.sqlite") + " would overwrite the SQLite database " +
                         missing + "\n");
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(ReportFile, ALinkStaysALinkAndItsTargetGetsTheReport) {
  const std::string existing = dir.Path("existing.json");
  std::ofstream(existing) << "old\n";
  fs::permissions(existing, fs::perms(0640));
  fs::create_symlink(existing, dir.Path("to-existing.json"));
  fs::create_symlink("not-yet.json", dir.Path("dangling.json"));
  fs::create_directory(dir.Path("real"));
  fs::create_directory_symlink(dir.Path("real"), dir.Path("linked"));
  struct Case {
    std::string report;  // the name given
    std::string link;    // a link that must stay a link
    std::string target;  // the file that gets the report
  };
  const Case cases[] = {
      {dir.Path("to-existing.json"), dir.Path("to-existing.json"), existing},
      {dir.Path("dangling.json"), dir.Path("dangling.json"), dir.Path("not-yet.json")},
      {dir.Path("linked/r.json"), dir.Path("linked"), dir.Path("real/r.json")},
  };
  for (const Case& c : cases) {
    const Finished run = stage(c.report);
    EXPECT_EQ(run.Status, 3) << run.Err;
    EXPECT_TRUE(fs::is_symlink(c.link)) << c.report;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(c.target))) << c.report;
    EXPECT_TRUE(isReport(ReadText(c.target))) << c.report;
  }
  EXPECT_EQ(fs::status(existing).permissions() & fs::perms::all, fs::perms(0640));
}

TEST_F(ReportFile, AFileBesideTheReportIsUntouched) {
  const std::string report = dir.Path("r.json");
  for (const char* other : {"r.json.tmp", ".r.json.tmp"}) std::ofstream(dir.Path(other)) << "keep me\n";
  for (int run = 0; run < 2; ++run) {  // the first creates the report, the second replaces it
    EXPECT_EQ(stage(report).Status, 3);
    EXPECT_TRUE(isReport(ReadText(report)));
  }
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir.Path("."))) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".r.json.tmp", "X.sqlite", "qarn.env", "r.json", "r.json.tmp"}));
  EXPECT_EQ(ReadText(dir.Path("r.json.tmp")), "keep me\n");
  EXPECT_EQ(ReadText(dir.Path(".r.json.tmp")), "keep me\n");
}

TEST_F(ReportFile, APipeIsWrittenInPlaceOnceItHasAReader) {
  const std::string fifo = dir.Path("report.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The reader comes late: the report waits for it.
  auto read = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return ReadText(fifo);
  });
  EXPECT_EQ(stage(fifo).Status, 3);
  EXPECT_TRUE(isReport(read.get()));
  EXPECT_TRUE(fs::is_fifo(fifo));
}

// A link of the test's own to the run's standard output, as /dev/stdout is.
TEST_F(ReportFile, TheStandardOutputGetsTheReportWhateverItIs) {
  fs::create_symlink("/proc/self/fd/1", dir.Path("stdout"));
  const Finished run = stage(dir.Path("stdout"));
  EXPECT_EQ(run.Status, 3) << run.Err;
  EXPECT_TRUE(isReport(run.Out.substr(run.Out.find('{')))) << run.Out;
  EXPECT_TRUE(fs::is_symlink(dir.Path("stdout")));
}

// A device node of the test's own, so that a wrong write replaces nothing of
// the system's: one that reads and writes like /dev/null.
TEST_F(ReportFile, ADeviceIsWrittenInPlace) {
  const std::string device = dir.Path("null");
  const int fd = mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0 ? open(device.c_str(), O_WRONLY) : -1;
  if (fd < 0) GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
  close(fd);
  fs::create_symlink(device, dir.Path("stdout"));
  for (const std::string& report : {device, dir.Path("stdout")}) {
    EXPECT_EQ(stage(report).Status, 3) << report;
    EXPECT_TRUE(fs::is_character_file(fs::symlink_status(device))) << report;
  }
  EXPECT_TRUE(fs::is_symlink(dir.Path("stdout")));
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir.Path("."))) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"X.sqlite", "null", "qarn.env", "stdout"}));
}

}  // namespace
}  // namespace cmdtest
