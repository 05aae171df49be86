// shop_db PATH [ORDERS]: writes the shop database (tests/cmd/shop_db.h) to a
// new SQLite file at PATH, with ORDERS orders (default 100,000; the other
// tables are sized from it), for running qarn-stage on it by hand, and prints
// the tables with their rows.
//
// Exit status: 0 written; 1 PATH exists (it is left as it is) or cannot be
// written; 2 usage.

#include <charconv>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <stdexcept>
#include <string>

#include "tests/cmd/shop_db.h"
#include "tests/cmd/sqlite_file.h"

namespace {

int usage() {
  std::cerr << "usage: shop_db PATH [ORDERS]   (writes the shop database to a new SQLite file; ORDERS from 1 to "
               "10000000, default "
            << cmdtest::kShopOrders << ")\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || argv[1][0] == '-') return usage();
  std::int64_t orders = cmdtest::kShopOrders;
  if (argc == 3) {
    const std::string text = argv[2];
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), orders);
    if (error != std::errc() || end != text.data() + text.size() || orders < 1 || orders > 10'000'000) return usage();
  }
  const std::string path = argv[1];
  if (!cmdtest::CreateNewFile("shop_db", path)) return 1;
  try {
    cmdtest::WriteShopDatabase(path, orders);
  } catch (const std::runtime_error& error) {
    std::filesystem::remove(path);
    std::cerr << "shop_db: " << path << ": " << error.what() << '\n';
    return 1;
  }
  std::cout << "wrote " << path << '\n';
  const auto tables = cmdtest::ShopTables();
  const auto rows = cmdtest::ShopRowCounts(orders);
  for (std::size_t i = 0; i < tables.size(); ++i) {
    std::cout << "table " << std::left << std::setw(12) << tables[i] << std::right << std::setw(9) << rows[i]
              << " rows\n";
  }
  return 0;
}
