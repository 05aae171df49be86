/*
 * Turns plain rows in memory into a manifest and a chain of hashed pages, then serves the pages by
 * cursor. BuildSourceTable feeds each value to the content digest as it fills a page, so that
 * digest does not depend on the page size. Fetch follows the NextCursor links: an empty cursor
 * asks for the first page, and the last page's own is empty.
 */
#include "qarn/pgstore/source_table.h"

#include <algorithm>
#include <bit>
#include <utility>

#include "internal/platform/base64.h"
#include "internal/platform/format.h"
#include "internal/platform/numbers.h"
#include "internal/protocol/hash.h"

namespace qarn::pgstore {
namespace {

// Columns with a PrimaryKey position above 0, in that order.
std::vector<std::string> primaryKeyOf(const std::vector<Column>& columns) {
  std::vector<const Column*> keyed;
  for (const Column& column : columns) {
    if (column.PrimaryKey > 0) keyed.push_back(&column);
  }
  // Positions 2 and 1 on columns a and b give b, a; equal positions keep the order of the columns.
  std::ranges::stable_sort(keyed, {}, &Column::PrimaryKey);
  std::vector<std::string> names;
  for (const Column* column : keyed) names.push_back(column->Name);
  return names;
}

std::vector<std::string> namesOf(const std::vector<Column>& columns) {
  std::vector<std::string> names;
  for (const Column& column : columns) names.push_back(column.Name);
  return names;
}

}  // namespace

SQLiteValue ToSQLiteValue(const PlainValue& value) {
  struct Visitor {
    SQLiteValue operator()(std::monostate) const { return {"null", ""}; }
    SQLiteValue operator()(std::int64_t number) const { return {"integer", std::to_string(number)}; }
    SQLiteValue operator()(double number) const {
      SQLiteValue out{"real", ""};
      // The bits are written rather than a decimal, so the exact value survives, -0.0 and NaN
      // included; 1.0 has the bits 0x3FF0000000000000.
      platform::AppendHexDigits(out.Value, std::bit_cast<std::uint64_t>(number), 16);
      return out;
    }
    SQLiteValue operator()(const std::string& text) const { return {"text", text}; }
    SQLiteValue operator()(const Blob& blob) const { return {"blob", platform::EncodeBase64(blob.Bytes)}; }
  };
  return std::visit(Visitor{}, value);
}

PageSource SourceTable::Fetch() const {
  // The function holds a pointer to this SourceTable, which must outlive it and not be moved
  // meanwhile.
  return [this](const std::string& cursor) -> Result<RowPage> {
    if (cursor.empty() && !Pages.empty()) return Pages.front();
    // Stops before the last page, which has no successor to return.
    for (std::size_t i = 0; i + 1 < Pages.size(); ++i) {
      if (Pages[i].NextCursor == cursor) return Pages[i + 1];
    }
    return Fail(platform::Sprintf("no page for cursor %q", {cursor}));
  };
}

Result<SourceTable> BuildSourceTable(std::string table, std::vector<Column> columns,
                                     std::span<const PlainRow> rows, std::size_t rowsPerPage) {
  if (rowsPerPage == 0) return Fail("rows per page must be at least 1");
  SourceTable source;
  ::protocol::Hasher content = ::protocol::NewTableHasher(table, columns);
  const std::vector<std::string> names = namesOf(columns);
  std::size_t first = 0;
  // The body runs at least once, so a table without rows still gets one empty page. Five rows at
  // two per page give pages of 2, 2 and 1.
  do {
    const std::size_t count = std::min(rowsPerPage, rows.size() - first);
    RowPage page{.Table = table, .Columns = names};
    page.Rows.reserve(count);
    for (std::size_t i = first; i < first + count; ++i) {
      if (rows[i].size() != columns.size()) {
        return Fail(platform::Sprintf("row %d has %d values for %d columns", {i, rows[i].size(), columns.size()}));
      }
      Row& row = page.Rows.emplace_back();
      row.reserve(columns.size());
      for (const PlainValue& value : rows[i]) {
        row.push_back(ToSQLiteValue(value));
        QARN_TRY(::protocol::HashSQLiteValue(content, row.back()));
      }
    }
    QARN_ASSIGN_OR_RETURN(page.PageSHA256, ::protocol::HashPage(page));
    // The page before is linked only once another follows it, after its hash was taken. With one
    // page stored the cursor is page-1, which leads to index 1.
    if (!source.Pages.empty()) source.Pages.back().NextCursor = "page-" + std::to_string(source.Pages.size());
    source.Pages.push_back(std::move(page));
    first += count;
  } while (first < rows.size());
  source.Manifest = TableManifest{
      .Name = std::move(table),
      .ObjectType = "table",
      .Columns = std::move(columns),
      .RowCount = static_cast<std::int64_t>(rows.size()),
      .ContentSHA256 = ::protocol::SumHex(content),
  };
  // Reads the columns from the manifest because `columns` has been moved from by now.
  source.Manifest.PrimaryKey = primaryKeyOf(source.Manifest.Columns);
  return source;
}

}  // namespace qarn::pgstore
