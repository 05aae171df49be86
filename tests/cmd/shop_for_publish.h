// A small shop database as applications write it, for the tests of
// publishing: users (AUTOINCREMENT, a NOCASE unique email, a boolean with a
// default, date and time columns, a CHECK), products, orders (a foreign key
// with ON DELETE CASCADE, a DESC index, a default that is no constant) and
// order items (a composite key, two foreign keys).
#pragma once

#include <string>

namespace cmdtest {

// Writes the shop into a new file at `path`: 4 users (ids 1 to 4, the 5th
// deleted again, so sqlite_sequence holds 5), 3 products, 6 orders, 8 items.
void WriteShopForPublish(const std::string& path);

}  // namespace cmdtest
