// The shop database: an ordinary web shop's SQLite file, its tables declared
// as Python's sqlite3 and the usual frameworks write them (DECIMAL(10,2),
// NUMERIC(10,2), bool, datetime, varchar(255), JSON and JSONB text, UUID,
// STRING, ANY, no type at all) and filled through SQLite's own type affinity,
// so that each column holds what such an application leaves in it: prices of
// 20.0 stored as the integer 20, postcodes partly integers and partly text,
// an ANY column of text and numbers. Deterministic: the same size gives the
// same file content.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cmdtest {

// The number of orders; every other table is sized from it (users a fifth,
// order items about two and a half per order, a payment for most orders).
inline constexpr std::int64_t kShopOrders = 100'000;

struct ShopColumn {
  std::string table;
  std::string column;
  std::string declared;  // as written in CREATE TABLE
  std::string carrier;   // what the values call for: one of the store's types, or "value envelope"
};

// Every column of the shop, in table and column order.
std::vector<ShopColumn> ShopColumns();
// The tables of the shop, in name order.
std::vector<std::string> ShopTables();
// The rows each table gets for `orders` orders, in the order of ShopTables().
std::vector<std::int64_t> ShopRowCounts(std::int64_t orders = kShopOrders);

// Creates the shop in a new SQLite file at `path`: tables, rows, indexes.
// Throws std::runtime_error when SQLite refuses a statement.
void WriteShopDatabase(const std::string& path, std::int64_t orders = kShopOrders);

}  // namespace cmdtest
