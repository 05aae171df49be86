/*
 * Passes table digests on to the hasher in ::protocol, whose running state TableHasher holds, so
 * that both interfaces give the same digest.
 */
#include "qarn/pgstore/digest.h"

namespace qarn::pgstore {

TableHasher::TableHasher(std::string_view table, const std::vector<Column>& columns)
    : state_(::protocol::NewTableHasher(table, columns)) {}

Result<void> HashSQLiteValue(TableHasher& hasher, const SQLiteValue& value) {
  return ::protocol::HashSQLiteValue(hasher.state_, value);
}

std::string SumHex(const TableHasher& hasher) { return ::protocol::SumHex(hasher.state_); }

}  // namespace qarn::pgstore
