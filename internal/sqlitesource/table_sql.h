// What only the CREATE TABLE text of an SQLite table tells: its CHECK
// constraints and whether its key is AUTOINCREMENT. SQLite keeps neither in a
// pragma. The text is read token by token as SQLite reads it (strings, quoted
// names, comments, nested parentheses), never with a pattern over raw text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sqlitesource {

struct CheckConstraint {
  std::string Name;        // the CONSTRAINT name; empty when unnamed
  std::string Column;      // the column it is declared on; empty for a table constraint
  std::string Expression;  // the text between CHECK's parentheses, as written

  friend bool operator==(const CheckConstraint&, const CheckConstraint&) = default;
};

struct TableSQLFacts {
  std::vector<CheckConstraint> Checks;  // in the order written
  bool Autoincrement = false;
};

// The facts of `sql`, a CREATE TABLE statement as sqlite_schema keeps it. A
// text that is not one gives no facts.
TableSQLFacts ReadTableSQL(std::string_view sql);

}  // namespace sqlitesource
