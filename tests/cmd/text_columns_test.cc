// The loader's aligned columns: each as wide as its widest cell, two blanks
// apart, numbers aligned on the right, the last column not padded.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/qarn-stage/text_columns.h"

namespace qarnstage {
namespace {

std::string printed(const std::vector<std::vector<std::string>>& rows, const std::vector<std::size_t>& right = {}) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&buffer, &size);
  PrintColumns(out, rows, right);
  std::fclose(out);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

TEST(TextColumns, AlignsEachColumnOnItsWidestCell) {
  const std::vector<std::vector<std::string>> rows = {{"table", "rows", "outcome"}, {"a", "12345", "ok"}, {"longer", "7", "x"}};
  EXPECT_EQ(printed(rows), "table   rows   outcome\na       12345  ok\nlonger  7      x\n");
  EXPECT_EQ(printed(rows, {1}), "table    rows  outcome\na       12345  ok\nlonger      7  x\n");
  // A right-aligned last column is padded on the left only.
  EXPECT_EQ(printed({{"n", "count"}, {"a", "3"}}, {1}), "n  count\na      3\n");
  EXPECT_EQ(printed({}), "");
}

}  // namespace
}  // namespace qarnstage
