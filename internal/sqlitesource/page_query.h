// Reads one page of a table: the rows after a key position, in source order,
// up to a number of rows or until the page's values take a number of bytes in
// memory (TypedPage::MemoryBytes), with its page digest and the cursor of the
// page after it.
#pragma once

#include <cstdint>
#include <string>

#include "internal/pgstore/typed_page.h"
#include "internal/platform/error.h"
#include "internal/protocol/protocol.h"
#include "internal/sqlitesource/connection.h"
#include "internal/sqlitesource/table_order.h"

namespace sqlitesource {

class PageQuery {
 public:
  // REQUIRES: pageRows > 0, pageBytes > 0. The statements are prepared
  // under `hold` and used under later holds of the same connection.
  static platform::Result<PageQuery> Prepare(const Connection::Hold& hold, const protocol::TableManifest& table,
                                             std::int64_t pageRows, std::int64_t pageBytes);

  // The page after `cursor` ("" for the first page). Its NextCursor is empty
  // when no row follows it.
  platform::Result<pgstore::TypedPage> Read(const Connection::Hold& hold, const std::string& cursor);

  // Finalizes the statements, which must happen under a hold (the
  // connection does no locking of its own), before the query is destroyed.
  void Release(const Connection::Hold& hold);

 private:
  PageQuery() = default;
  platform::Result<void> bindPosition(const std::string& cursor);
  std::string cursorAfter(std::int64_t lastRowID, const pgstore::TypedPage& page) const;
  void reserveLikeFirstRow(pgstore::TypedPage& page) const;

  std::string table;
  std::vector<std::string> columns;
  RowOrder order;
  std::int64_t pageRows = 0;
  std::int64_t pageBytes = 0;
  StatementHandle first;
  StatementHandle after;
  // What the last page read held.
  struct Shape {
    std::size_t values = 0;
    std::size_t rows = 0;
    std::size_t bytes = 0;
  } previous;
};

}  // namespace sqlitesource
