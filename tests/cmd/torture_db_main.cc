// torture_db PATH: writes the torture database (tests/cmd/torture_db.h) to a
// new SQLite file at PATH, for running qarn-stage on it by hand, and prints a
// line for each table and index with what qarn-stage is to make of it.
//
// Exit status: 0 written; 1 PATH exists (it is left as it is) or cannot be
// written; 2 usage.

#include <filesystem>
#include <iomanip>
#include <iostream>
#include <stdexcept>
#include <string>

#include "tests/cmd/torture_db.h"

namespace {

using cmdtest::Expect;

std::string outcome(const Expect& expect) {
  if (expect.restore == cmdtest::kEqual) return "verified, restore digest equal";
  if (!expect.restore.empty()) return "verified, restore digest differs: " + expect.restore;
  std::string place = "column \"" + expect.column + "\"";
  place += expect.row == 0 ? " (the whole column)" : ", row " + std::to_string(expect.row);
  return std::string(expect.beforeStaging ? "refused before staging: " : "refused: ") + place + ": " + expect.message +
         (expect.messagePrefix ? "..." : "");
}

void printContents() {
  for (const cmdtest::TortureTable& table : cmdtest::TortureTables()) {
    std::cout << "table " << std::left << std::setw(26) << table.name << std::right << std::setw(2)
              << table.rows.size() << (table.rows.size() == 1 ? " row   " : " rows  ") << outcome(table.expect) << '\n';
  }
  for (const cmdtest::TortureIndex& index : cmdtest::TortureIndexes()) {
    std::cout << "index " << std::left << std::setw(26) << index.name
              << (index.notCarried.empty() ? "carried (created by --publish)" : "not carried: " + index.notCarried)
              << '\n';
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '-') {
    std::cerr << "usage: torture_db PATH   (writes the torture database to a new SQLite file)\n";
    return 2;
  }
  const std::string path = argv[1];
  if (!cmdtest::CreateNewFile("torture_db", path)) return 1;
  try {
    cmdtest::WriteTortureDatabase(path);
  } catch (const std::runtime_error& error) {
    std::filesystem::remove(path);
    std::cerr << "torture_db: " << path << ": " << error.what() << '\n';
    return 1;
  }
  std::cout << "wrote " << path << '\n';
  printContents();
  return 0;
}
