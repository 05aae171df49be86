/*
 * Writes a temporary file and reads it back byte for byte, then checks that a failed read names
 * the operation, the path as it was passed and the system's reason.
 */
#include "internal/platform/file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace platform {
namespace {

TEST(ReadFile, ReturnsTheBytesUnchanged) {
  // The process id keeps test runs at the same time from sharing a file.
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("read_file_test_" + std::to_string(::getpid()));
  // The explicit length of 12 keeps what follows the NUL byte.
  const std::string content("line\r\n\0\xff end", 12);
  std::ofstream(path, std::ios::binary) << content;
  const Result<std::string> read = ReadFile(path.string());
  // Removed before the assertion, which would leave the test on failure.
  std::filesystem::remove(path);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, content);
}

TEST(ReadFile, NamesThePathInItsErrors) {
  // Opening "/" succeeds and reading it fails, hence the other verb.
  static const struct Case {
    std::string path;
    std::string want;
  } kCases[] = {
      {"/nonexistent-dir/001.sql", "open /nonexistent-dir/001.sql: No such file or directory"},
      {"../../nonexistent-dir/001.sql", "open ../../nonexistent-dir/001.sql: No such file or directory"},
      {"/", "read /: Is a directory"},
  };
  for (const Case& c : kCases) {
    const Result<std::string> read = ReadFile(c.path);
    ASSERT_FALSE(read.has_value()) << c.path;
    EXPECT_EQ(read.error().message(), c.want);
  }
}

}  // namespace
}  // namespace platform
