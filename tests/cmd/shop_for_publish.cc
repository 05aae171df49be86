/*
 * Writes a small fixed shop whose schema gathers SQLite features such as AUTOINCREMENT,
 * collations, CHECKs, expression defaults and a table without rowids. Rows leave out their ids and
 * some defaulted columns, so SQLite fills these in, and later inserts rely on ids counting up from
 * 1.
 */
#include "tests/cmd/shop_for_publish.h"

#include "tests/cmd/sqlite_file.h"

namespace cmdtest {

void WriteShopForPublish(const std::string& path) {
  SQLiteFile file(path);
  file.Exec(
      "CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT NOT NULL COLLATE NOCASE UNIQUE, "
      "active BOOLEAN NOT NULL DEFAULT 1, created DATETIME DEFAULT CURRENT_TIMESTAMP, born DATE, "
      "note TEXT DEFAULT 'none' CHECK (length(note) < 100))");
  file.Exec("CREATE TABLE products (id INTEGER PRIMARY KEY, sku TEXT NOT NULL UNIQUE, price DECIMAL(10,2) NOT NULL, "
            "stock INTEGER DEFAULT 0)");
  // The default of code is evaluated for each inserted row, so its values differ from one run to
  // the next and tests cannot expect fixed ones.
  file.Exec(
      "CREATE TABLE orders (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT NULL REFERENCES users (id) "
      "ON DELETE CASCADE, placed DATETIME NOT NULL, status TEXT NOT NULL DEFAULT 'new', "
      "code TEXT DEFAULT (lower(hex(randomblob(4)))))");
  file.Exec("CREATE INDEX orders_recent ON orders (placed DESC, user_id)");
  file.Exec("CREATE TABLE order_items (order_id INTEGER NOT NULL REFERENCES orders ON DELETE CASCADE, "
            "product_id INTEGER NOT NULL REFERENCES products (id), qty INTEGER NOT NULL CHECK (qty > 0), "
            "PRIMARY KEY (order_id, product_id)) WITHOUT ROWID");
  std::vector<std::vector<Bound>> users;
  for (std::int64_t i = 1; i <= 5; ++i) {
    users.push_back({Text{"user" + std::to_string(i) + "@example.com"}, std::int64_t{i % 2},
                     Text{"2024-01-0" + std::to_string(i) + " 10:00:00"}, Text{"1990-02-0" + std::to_string(i)}});
  }
  file.Insert("INSERT INTO users (email, active, created, born) VALUES (?, ?, ?, ?)", users);
  file.Exec("DELETE FROM users WHERE id = 5");
  // The explicit NULL for the pot overrides the default of 0. NUMERIC affinity stores its price
  // 32.0 as the integer 32, while 19.99 and 4.5 stay real.
  file.Insert("INSERT INTO products (sku, price, stock) VALUES (?, ?, ?)",
              {{Text{"tea"}, 19.99, std::int64_t{10}}, {Text{"cup"}, 4.5, std::int64_t{3}},
               {Text{"pot"}, 32.0, Null{}}});
  std::vector<std::vector<Bound>> orders;
  for (std::int64_t i = 0; i < 6; ++i) {
    // The remainder keeps user_id within 1 to 4, as user 5 is gone by now.
    orders.push_back({std::int64_t{1 + i % 4}, Text{"2024-02-0" + std::to_string(1 + i) + "T12:30:00Z"}});
  }
  file.Insert("INSERT INTO orders (user_id, placed) VALUES (?, ?)", orders);
  std::vector<std::vector<Bound>> items;
  for (std::int64_t i = 0; i < 8; ++i) {
    // Adding i / 6 shifts the product once the orders wrap around: i = 6 gives order 1 with
    // product 2, where i % 3 alone would repeat the key (1, 1) of i = 0.
    items.push_back({std::int64_t{1 + i % 6}, std::int64_t{1 + (i / 6 + i) % 3}, std::int64_t{1 + i}});
  }
  file.Insert("INSERT INTO order_items VALUES (?, ?, ?)", items);
}

}  // namespace cmdtest
