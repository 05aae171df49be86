/*
 * Builds a web shop's SQLite file from one number, the order count. A single static table list
 * drives the CREATE TABLE statements, the placeholders of each INSERT and the column list given to
 * callers, while row builders supply values by position, so both must change together. Values are
 * computed from the row id or drawn from a seeded generator. Orders, items and payments share a
 * generator of their own, which lets row counts be recomputed without a database. Tables are
 * created, filled with referenced rows before referring ones, then indexed.
 */
#include "tests/cmd/shop_db.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tests/cmd/sqlite_file.h"

namespace cmdtest {
namespace {

using Rows = std::vector<std::vector<Bound>>;

// The first three parts are pasted into CREATE TABLE as they stand; the carrier never reaches
// SQLite and is only passed on by ShopColumns().
struct Def {
  std::string column;
  std::string declared;
  std::string constraints;
  std::string carrier;
};

struct ShopTable {
  std::string name;
  std::vector<Def> columns;
  std::string after;  // table constraints after the columns, if any
};

// Marks the columns whose rows mix integers and text, so that no single plain type fits them:
// postcode and source.
constexpr const char* kEnvelope = "value envelope";

// Kept in name order, because ShopTables() returns the names as they stand here and
// ShopRowCounts() lists its numbers in the same order. The list is built on the first call and
// lives until the program ends, so references into it stay valid.
const std::vector<ShopTable>& shopTables() {
  static const std::vector<ShopTable> tables = {
      {"addresses",
       {{"id", "INTEGER", "PRIMARY KEY", "bigint"},
        {"user_id", "INTEGER", "NOT NULL REFERENCES users(id) ON DELETE CASCADE", "bigint"},
        {"street", "varchar(255)", "NOT NULL", "text"},
        {"city", "varchar(100)", "NOT NULL", "text"},
        {"postcode", "STRING", "", kEnvelope},
        {"country", "CHAR(2)", "NOT NULL", "text"},
        {"is_default", "bool", "NOT NULL DEFAULT 0", "bigint"}}},
      {"categories",
       {{"id", "INTEGER", "PRIMARY KEY", "bigint"},
        {"name", "varchar(255)", "NOT NULL UNIQUE", "text"},
        {"parent_id", "INTEGER", "REFERENCES categories(id)", "bigint"},
        {"slug", "TEXT", "NOT NULL", "text"}}},
      {"order_items",
       {{"id", "INTEGER", "PRIMARY KEY", "bigint"},
        {"order_id", "INTEGER", "NOT NULL REFERENCES orders(id) ON DELETE CASCADE", "bigint"},
        {"product_id", "INTEGER", "NOT NULL REFERENCES products(id)", "bigint"},
        {"quantity", "INTEGER", "NOT NULL DEFAULT 1", "bigint"},
        {"unit_price", "DECIMAL(10,2)", "NOT NULL", "double precision"},
        {"discount", "REAL", "NOT NULL DEFAULT 0.0", "double precision"}}},
      {"orders",
       {{"id", "INTEGER", "PRIMARY KEY", "bigint"},
        {"user_id", "INTEGER", "NOT NULL REFERENCES users(id)", "bigint"},
        {"status", "varchar(20)", "NOT NULL DEFAULT 'pending'", "text"},
        {"total", "NUMERIC(10,2)", "NOT NULL", "double precision"},
        {"placed_at", "datetime", "NOT NULL", "text"},
        {"shipped_at", "TIMESTAMP", "", "text"},
        {"source", "ANY", "", kEnvelope},
        {"notes", "", "", "text"}}},
      {"payments",
       {{"id", "INTEGER", "PRIMARY KEY", "bigint"},
        {"order_id", "INTEGER", "NOT NULL UNIQUE REFERENCES orders(id)", "bigint"},
        {"amount", "NUMERIC(10,2)", "NOT NULL", "double precision"},
        {"method", "varchar(20)", "NOT NULL", "text"},
        {"paid_at", "datetime", "NOT NULL", "text"},
        {"gateway_response", "JSON", "", "text"},
        {"receipt", "BLOB", "", "bytea"}}},
      {"products",
       {{"id", "INTEGER", "PRIMARY KEY", "bigint"},
        {"category_id", "INTEGER", "NOT NULL REFERENCES categories(id)", "bigint"},
        {"sku", "UUID", "NOT NULL UNIQUE", "text"},
        {"name", "varchar(255)", "NOT NULL", "text"},
        {"price", "DECIMAL(10,2)", "NOT NULL", "double precision"},
        {"weight_kg", "DOUBLE PRECISION", "", "double precision"},
        {"attributes", "JSONB", "", "text"},
        {"thumbnail", "BLOB", "", "bytea"},
        {"in_stock", "BOOLEAN", "NOT NULL DEFAULT 1", "smallint"}}},
      {"users",
       {{"id", "INTEGER", "PRIMARY KEY AUTOINCREMENT", "bigint"},
        {"email", "varchar(255)", "NOT NULL UNIQUE", "text"},
        {"name", "varchar(255)", "", "text"},
        {"is_active", "bool", "NOT NULL DEFAULT 1", "bigint"},
        {"created_at", "datetime", "NOT NULL", "text"},
        {"last_login", "datetime(6)", "", "text"},
        {"balance", "DECIMAL(10,2)", "NOT NULL DEFAULT 0", "double precision"},
        {"preferences", "JSON", "", "text"},
        {"external_id", "UUID", "NOT NULL", "text"}}},
  };
  return tables;
}

// One index is partial and one uses a collation other than its column's, beside two plain ones.
// They run after the rows are in, so SQLite builds each in one go instead of updating it on every
// insert.
const std::vector<std::string> kIndexes = {
    "CREATE INDEX idx_orders_user ON orders (user_id)",
    "CREATE INDEX idx_orders_open ON orders (placed_at) WHERE status <> 'cancelled'",
    "CREATE INDEX idx_order_items_order ON order_items (order_id)",
    "CREATE INDEX idx_users_email_nocase ON users (email COLLATE NOCASE)",
};

// splitmix64: the same stream on every machine.
class Random {
 public:
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Gives 0 to bound - 1. The bound must be positive, since zero would divide by zero. Every call
  // uses up one number of the stream, so adding, dropping or moving a call changes the values
  // drawn after it.
  std::int64_t Below(std::int64_t bound) { return static_cast<std::int64_t>(Next() % static_cast<std::uint64_t>(bound)); }

 private:
  // The fixed seed makes every new Random start the same stream; ShopRowCounts() depends on that
  // to repeat the draws of WriteShopDatabase().
  std::uint64_t state_ = 20240601;
};

struct Sizes {
  std::int64_t orders, users, addresses, categories, products;
};

// The minimums keep small shops usable: 1 order still gets 10 users, 12 addresses and 50 products.
// With 100,000 orders there are 20,000 users, 24,000 addresses and 5,000 products; categories stay
// at 40.
Sizes sizesFor(std::int64_t orders) {
  const std::int64_t users = std::max<std::int64_t>(10, orders / 5);
  return {orders, users, users + users / 5, 40, std::max<std::int64_t>(50, orders / 20)};
}

std::string twoDigits(std::int64_t n) {
  char text[8];
  std::snprintf(text, sizeof text, "%02lld", static_cast<long long>(n));
  return text;
}

// "2023-MM-DD HH:MM:SS" from a day and second count.
std::string timestamp(std::int64_t day, std::int64_t second) {
  // Every month has 28 days, so a year is 12 * 28 = 336 days and each date is valid without a
  // calendar. Day 400 gives year 2024, month 1 + 14 % 12 = 3 and day 1 + 8 = 9, that is
  // 2024-03-09.
  const std::int64_t year = 2023 + day / 336;
  return std::to_string(year) + "-" + twoDigits(1 + day / 28 % 12) + "-" + twoDigits(1 + day % 28) + " " +
         twoDigits(second / 3600 % 24) + ":" + twoDigits(second / 60 % 60) + ":" + twoDigits(second % 60);
}

std::string uuid(Random& random) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += kHex[random.Below(16)];
  }
  // A UUID column has NUMERIC affinity in SQLite, which turns text that looks like a number into
  // one; a leading letter from a to f rules that out.
  out[0] = 'a' + static_cast<char>(random.Below(6));  // never all digits and hyphens
  return out;
}

// Prices as the application computes them, in cents turned into doubles: a
// whole amount such as 20.0 is stored by SQLite's NUMERIC affinity as an integer.
double money(std::int64_t cents) { return static_cast<double>(cents) / 100.0; }

// Depends on the id alone, so orders() arrives at the price stored in products without looking it
// up. Multiples of 5 cost whole amounts: product 5 gives (5 + 10) * 100 = 1500 cents. Product 7
// gives 259 + 99 = 358 cents.
std::int64_t productCents(std::int64_t product) {
  return product % 5 == 0 ? (product % 90 + 10) * 100 : (product * 37) % 9000 + 99;
}

// The remainders of the id spread NULLs and flags over the rows: every 17th user has no name,
// every third never logged in, every seventh is inactive. The id inside the email keeps the UNIQUE
// column free of duplicates.
Rows users(const Sizes& s, Random& random) {
  Rows rows;
  for (std::int64_t id = 1; id <= s.users; ++id) {
    const bool named = id % 17 != 0;
    const bool loggedIn = id % 3 != 0;
    rows.push_back({id, Text{"user" + std::to_string(id) + "@example.com"},
                    named ? Bound{Text{"User " + std::to_string(id)}} : Bound{Null{}}, std::int64_t{id % 7 != 0},
                    Text{timestamp(id % 500, random.Below(86400))},
                    loggedIn ? Bound{Text{timestamp(400 + id % 200, random.Below(86400)) + "." +
                                          std::to_string(100000 + random.Below(900000))}}
                             : Bound{Null{}},
                    money(id % 4 == 0 ? 0 : random.Below(50000)),
                    id % 2 == 0 ? Bound{Text{R"({"theme":"dark","newsletter":true})"}} : Bound{Null{}},
                    Text{uuid(random)}});
  }
  return rows;
}

Rows addresses(const Sizes& s, Random& random) {
  static const char* const kCities[] = {"Berlin", "London", "Boston", "Paris", "Wien"};
  static const char* const kCountries[] = {"DE", "GB", "US", "FR", "AT"};
  Rows rows;
  for (std::int64_t id = 1; id <= s.addresses; ++id) {
    // Picks city and country together, so the two arrays must stay parallel. Index 1 is London,
    // the one city with a text postcode: address 1 gets "SW1A 2AA".
    const std::int64_t city = id % 5;
    // The postcodes as typed in: digits become integers under the column's
    // NUMERIC affinity, British ones stay text.
    Bound postcode = city == 1 ? Bound{Text{"SW1A " + std::to_string(1 + id % 9) + "AA"}}
                               : Bound{Text{std::to_string(10000 + random.Below(89999))}};
    if (id % 29 == 0) postcode = Null{};
    // User ids wrap around once each user has an address: with 20,000 users, address 20,001 goes
    // to user 1 again. Only the first round is flagged, which leaves every user exactly one
    // default address.
    rows.push_back({id, 1 + (id - 1) % s.users, Text{std::to_string(1 + id % 200) + " Main Street"},
                    Text{kCities[city]}, postcode, Text{kCountries[city]}, std::int64_t{id <= s.users}});
  }
  return rows;
}

Rows categories(const Sizes& s) {
  Rows rows;
  for (std::int64_t id = 1; id <= s.categories; ++id) {
    // The first 8 categories are roots and the others hang below one of them, so the tree has two
    // levels and a parent's id is always smaller than its child's. Category 9 gets parent 1 + 9 %
    // 8 = 2.
    rows.push_back({id, Text{"Category " + std::to_string(id)}, id <= 8 ? Bound{Null{}} : Bound{1 + id % 8},
                    Text{"category-" + std::to_string(id)}});
  }
  return rows;
}

Rows products(const Sizes& s, Random& random) {
  Rows rows;
  for (std::int64_t id = 1; id <= s.products; ++id) {
    std::string thumbnail = "\x89PNG\r\n\x1a\n";
    // Drawn for every product, although only every third one stores the 32 bytes; the stream
    // therefore does not depend on which rows keep a thumbnail.
    for (int i = 0; i < 24; ++i) thumbnail += static_cast<char>(random.Below(256));
    rows.push_back({id, 1 + id % s.categories, Text{uuid(random)}, Text{"Product " + std::to_string(id)},
                    money(productCents(id)),
                    id % 11 == 0 ? Bound{Null{}} : Bound{static_cast<double>(50 + random.Below(5000)) / 1000.0},
                    Text{R"({"color":")" + std::string(id % 2 == 0 ? "red" : "blue") + R"(","size":)" +
                         std::to_string(id % 5) + "}"},
                    id % 3 == 0 ? Bound{Blob{thumbnail}} : Bound{Null{}}, std::int64_t{id % 13 != 0}});
  }
  return rows;
}

struct OrderRows {
  Rows orders, items, payments;
};

// Builds the three tables in one pass, because an order's total is the sum of its items and its
// payment repeats that total.
OrderRows orders(const Sizes& s, Random& random) {
  static const char* const kStatus[] = {"pending", "paid", "shipped", "delivered", "cancelled"};
  static const char* const kMethods[] = {"card", "paypal", "invoice"};
  OrderRows out;
  std::int64_t itemId = 0;
  for (std::int64_t id = 1; id <= s.orders; ++id) {
    // Every tenth order holds only whole prices without discount: its total is whole.
    const bool whole = id % 10 == 0;
    const std::int64_t count = 1 + random.Below(4);
    std::int64_t totalCents = 0;
    for (std::int64_t k = 0; k < count; ++k) {
      std::int64_t product = 1 + random.Below(s.products);
      // Rounds down to a multiple of 5, whose price is whole, but not below 5, as there is no
      // product 0: 13 becomes 10 and 3 becomes 5.
      if (whole) product = std::max<std::int64_t>(5, product - product % 5);
      const std::int64_t quantity = 1 + random.Below(3);
      const std::int64_t percent = whole || random.Below(4) != 0 ? 0 : 10;
      const std::int64_t cents = productCents(product);
      // Works in integer cents and rounds each line half up, so no floating-point error builds up
      // in the total. Three pieces at 358 cents less 10 percent give (96660 + 50) / 100 = 967.
      totalCents += (cents * quantity * (100 - percent) + 50) / 100;
      out.items.push_back({++itemId, id, product, quantity, money(cents), static_cast<double>(percent) / 100.0});
    }
    const std::int64_t day = id % 600;
    const std::string status = kStatus[id % 5];
    const bool shipped = status == "shipped" || status == "delivered";
    Bound source = Text{id % 3 == 0 ? "app" : "web"};
    // Bound as an integer and not as text, so the column holds two storage classes; order 7 gets
    // 4711 + 2 = 4713.
    if (id % 7 == 0) source = std::int64_t{4711 + id % 5};  // a partner's number
    out.orders.push_back({id, 1 + random.Below(s.users), Text{status}, money(totalCents),
                          Text{timestamp(day, random.Below(86400))},
                          shipped ? Bound{Text{timestamp(day + 2, random.Below(86400))}} : Bound{Null{}}, source,
                          id % 13 == 0 ? Bound{Text{"leave at the door"}} : Bound{Null{}}});
    // Every 20th order stays unpaid, whatever its status. Payment ids are therefore counted from
    // the rows made so far and run without gaps, while order_id skips.
    if (id % 20 != 0) {
      std::string receipt(16, '\0');
      for (char& byte : receipt) byte = static_cast<char>(random.Below(256));
      out.payments.push_back({static_cast<std::int64_t>(out.payments.size()) + 1, id, money(totalCents),
                              Text{kMethods[id % 3]}, Text{timestamp(day, random.Below(86400))},
                              Text{R"({"ok":true,"code":")" + std::to_string(random.Below(1000000)) + "\"}"},
                              id % 4 == 0 ? Bound{Null{}} : Bound{Blob{receipt}}});
    }
  }
  return out;
}

// Empty parts are left out together with their space, so the untyped notes column is written as
// its bare name.
std::string createTable(const ShopTable& table) {
  std::string sql = "CREATE TABLE " + table.name + " (";
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    const Def& def = table.columns[i];
    if (i > 0) sql += ", ";
    sql += def.column;
    if (!def.declared.empty()) sql += " " + def.declared;
    if (!def.constraints.empty()) sql += " " + def.constraints;
  }
  return sql + table.after + ")";
}

// The table must be one of shopTables(), as the search result is used unchecked. The INSERT names
// no columns, so each row needs one value per column, in the order defined there.
void insert(SQLiteFile& file, const std::string& table, const Rows& rows) {
  const ShopTable& def = *std::ranges::find(shopTables(), table, &ShopTable::name);
  std::string marks = "?";
  for (std::size_t i = 1; i < def.columns.size(); ++i) marks += ", ?";
  file.Insert("INSERT INTO " + table + " VALUES (" + marks + ")", rows);
}

}  // namespace

std::vector<ShopColumn> ShopColumns() {
  std::vector<ShopColumn> columns;
  for (const ShopTable& table : shopTables()) {
    for (const Def& def : table.columns) columns.push_back({table.name, def.column, def.declared, def.carrier});
  }
  return columns;
}

std::vector<std::string> ShopTables() {
  std::vector<std::string> names;
  for (const ShopTable& table : shopTables()) names.push_back(table.name);
  return names;
}

// Items per order are random, so the orders are generated again in memory and counted; this costs
// about as much as making them for the file.
std::vector<std::int64_t> ShopRowCounts(std::int64_t orders) {
  const Sizes s = sizesFor(orders);
  Random random;
  const OrderRows made = cmdtest::orders(s, random);
  // Must follow the name order of shopTables(), since callers pair these numbers with ShopTables()
  // by index.
  return {s.addresses, s.categories, static_cast<std::int64_t>(made.items.size()), s.orders,
          static_cast<std::int64_t>(made.payments.size()), s.products, s.users};
}

void WriteShopDatabase(const std::string& path, std::int64_t orders) {
  const Sizes s = sizesFor(orders);
  SQLiteFile file(path);
  for (const ShopTable& table : shopTables()) file.Exec(createTable(table));
  Random random;
  // Referenced tables come before those that refer to them, so the foreign keys hold at every
  // step, even with enforcement switched on.
  insert(file, "categories", categories(s));
  insert(file, "users", users(s, random));
  insert(file, "addresses", addresses(s, random));
  insert(file, "products", products(s, random));
  // A fresh generator, not the one already advanced by users, addresses and products:
  // ShopRowCounts() starts its own in the same state and so gets the same items and payments.
  Random orderRandom;
  const OrderRows made = cmdtest::orders(s, orderRandom);
  insert(file, "orders", made.orders);
  insert(file, "order_items", made.items);
  insert(file, "payments", made.payments);
  for (const std::string& index : kIndexes) file.Exec(index);
}

}  // namespace cmdtest
