// The canonical SHA-256 digests that the upstream system and the store
// compute byte for byte alike, as 64 lower-case hexadecimal characters:
//   - a table's content digest (TableManifest::ContentSHA256): a TableHasher
//     for the table and its columns, then HashSQLiteValue for every value of
//     every row in row order across all pages, then SumHex;
//   - a page digest (RowPage::PageSHA256): HashPage.
// source_table.h computes both for plain rows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/protocol/hash.h"
#include "qarn/pgstore/records.h"
#include "qarn/pgstore/result.h"

namespace qarn::pgstore {

// The running digest of one table. Movable, not copyable; one thread at a
// time. After an error of HashSQLiteValue it holds part of a value and must
// not be used again; a moved-from hasher may only be assigned to or destroyed.
class TableHasher {
 public:
  // Holds the table's header: the table name and its column names in CID
  // order (equal CIDs keep their list order).
  TableHasher(std::string_view table, const std::vector<Column>& columns);

 private:
  friend Result<void> HashSQLiteValue(TableHasher& hasher, const SQLiteValue& value);
  friend std::string SumHex(const TableHasher& hasher);

  ::protocol::Hasher state_;
};

// Adds one value. Fails with "unsupported SQLite value type: <tag>" for an
// unknown kind, or with the parser's error for a malformed text form.
Result<void> HashSQLiteValue(TableHasher& hasher, const SQLiteValue& value);

// The digest of everything added so far; the hasher goes on.
std::string SumHex(const TableHasher& hasher);

// The digest of a page (its table, column names and rows), or the first
// value's error:   Result<std::string> HashPage(const RowPage& page);
using ::protocol::HashPage;

}  // namespace qarn::pgstore
