/*
 * Tallies what a table's columns hold by stepping a statement over its rows, in pieces when the
 * table has a row id. CutSpans yields the ranges, CountSpan reads one of them, and SumSpans folds
 * the results together in the order given, turning row positions within a span into positions
 * within the table. Tables without row id take a single span and name a faulty row by its primary
 * key. DigestRows is a path of its own that hashes every row and counts nothing.
 */
#include "internal/sqlitesource/table_pass.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>

#include "internal/platform/format.h"
#include "internal/platform/text.h"
#include "internal/protocol/hash.h"
#include "internal/sqlitesource/names.h"
#include "internal/sqlitesource/values.h"

namespace sqlitesource {
namespace {

// Row ids can be sparse, so their spread says little about the number of rows. Ids 1 and
// 1000000000 with 1000 to a span would otherwise give about a million spans for two rows.
constexpr std::size_t kMostSpans = 256;

// Whether PostgreSQL can hold a text: no NUL byte and valid UTF-8. Most
// texts are ASCII, checked eight bytes at a time.
const char* unfitFault(std::string_view text) {
  // NUL is valid UTF-8, so the check further down would let it pass; it needs a search of its own.
  if (std::memchr(text.data(), 0, text.size()) != nullptr) return "a NUL byte";
  std::size_t at = 0;
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, 8);
    // The mask picks the top bit of each of the eight bytes, which is clear in ASCII. On a hit
    // `at` stays at the start of this word, and all before it is ASCII, so the slower check starts
    // on a character boundary. It also takes the last bytes when fewer than eight remain.
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  if (at < text.size() && !platform::IsValidUtf8(text.substr(at))) return "bytes that are not UTF-8";
  return nullptr;
}

// The row id of the row at `position` (from 1) of `span`, in row id order.
platform::Result<std::int64_t> rowIDAt(const Connection::Hold& hold, const protocol::TableManifest& table,
                                       const RowOrder& order, const RowSpan& span, std::int64_t position) {
  QARN_ASSIGN_OR_RETURN(auto statement, hold.Prepare("SELECT " + order.RowID + " FROM main." + QuoteName(table.Name) +
                                                     " WHERE " + order.RowID + " BETWEEN ?1 AND ?2 ORDER BY " +
                                                     order.RowID + " LIMIT 1 OFFSET ?3"));
  sqlite3_bind_int64(statement.get(), 1, span.First);
  sqlite3_bind_int64(statement.get(), 2, span.Last);
  // OFFSET is the number of rows to skip: position 1 binds 0, position 5 skips four.
  sqlite3_bind_int64(statement.get(), 3, position - 1);
  QARN_ASSIGN_OR_RETURN(const bool row, hold.Step(statement.get()));
  if (!row) return platform::Fail(platform::Errorf("no row %d", {position}));
  return sqlite3_column_int64(statement.get(), 0);
}

// The primary key's values of the statement's current row (a table without row id).
std::string rowKey(sqlite3_stmt* statement, const protocol::TableManifest& table, const RowOrder& order) {
  std::string key;
  for (const KeyColumn& column : order.Keys) {
    // Position serves as a zero-based index both into the statement's result and into
    // table.Columns, so the statement must select the columns in the table's order.
    const protocol::SQLiteValue value = ColumnValue(statement, static_cast<int>(column.Position));
    if (!key.empty()) key += ", ";
    key += table.Columns[column.Position].Name + "=";
    if (value.Type == "text") {
      key += platform::Quote(value.Value);
    } else if (value.Type == "null") {
      key += "NULL";
    } else if (value.Type == "real") {
      // ColumnValue gives a real as the hexadecimal of its bits, so the number is read again and
      // written in its shortest exact decimal form. That takes at most 24 characters, so the
      // buffer cannot run out.
      char number[32];
      const double real = sqlite3_column_double(statement, static_cast<int>(column.Position));
      key.append(number, std::to_chars(number, number + sizeof number, real).ptr);
    } else {
      key += value.Type == "blob" ? "blob " + value.Value : value.Value;
    }
  }
  return key;
}

// Counts value `i` of the current row (row `position` from 1) into
// `content`; the size of its content in bytes (8 for a number, 0 for null).
std::int64_t countValue(sqlite3_stmt* statement, int i, std::int64_t position, ColumnContent& content,
                        const std::function<std::string()>& key) {
  switch (sqlite3_column_type(statement, i)) {
    case SQLITE_INTEGER: {
      const std::int64_t value = sqlite3_column_int64(statement, i);
      // The count tells whether the two extremes hold anything yet: the first integer replaces
      // them outright, so that a column of 5 and 9 does not report an initial 0 as its smallest.
      // The count must go up only after both lines.
      content.SmallestInteger = content.Integers == 0 ? value : std::min(content.SmallestInteger, value);
      content.LargestInteger = content.Integers == 0 ? value : std::max(content.LargestInteger, value);
      ++content.Integers;
      return 8;
    }
    case SQLITE_FLOAT:
      ++content.Reals;
      return 8;
    case SQLITE_TEXT: {
      ++content.Texts;
      // The text is fetched before its length: fetching may convert the value to UTF-8, and the
      // length asked for afterwards is that of the converted form.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, i));
      const char* fault = unfitFault({text == nullptr ? "" : text, size});
      // The increment runs for every unfit text, but only the first one records its row and fault,
      // so the key text is built at most once per column and span.
      if (fault != nullptr && content.UnfitTexts++ == 0) {
        content.FirstUnfitRow = position;
        content.FirstUnfitKey = key();
        content.FirstUnfitFault = fault;
      }
      return static_cast<std::int64_t>(size);
    }
    case SQLITE_BLOB:
      ++content.Blobs;
      return sqlite3_column_bytes(statement, i);
    default:
      ++content.Nulls;
      return 0;
  }
}

// The statement of a span: a row id range, or every row.
platform::Result<StatementHandle> prepareSpan(const Connection::Hold& hold, const protocol::TableManifest& table,
                                              const RowOrder& order, const RowSpan& span) {
  const TableQueries queries = BuildTableQueries(table, order);
  // Without a row id there is no range to bind, and `span` is ignored.
  if (order.RowID.empty()) return hold.Prepare(queries.Whole);
  QARN_ASSIGN_OR_RETURN(auto statement, hold.Prepare(queries.Span));
  sqlite3_bind_int64(statement.get(), 1, span.First);
  sqlite3_bind_int64(statement.get(), 2, span.Last);
  return statement;
}

// Adds the counts of `more`, whose rows follow those of `into`'s `rows`.
void addColumn(ColumnContent& into, const ColumnContent& more, std::int64_t rows) {
  // Both this and the unfit check below test the counts of `into` as they were before the merge,
  // so they must stay above the additions at the end.
  if (more.Integers > 0) {
    into.SmallestInteger = into.Integers == 0 ? more.SmallestInteger : std::min(into.SmallestInteger, more.SmallestInteger);
    into.LargestInteger = into.Integers == 0 ? more.LargestInteger : std::max(into.LargestInteger, more.LargestInteger);
  }
  if (into.UnfitTexts == 0 && more.UnfitTexts > 0) {
    // Turns a position within the later rows into one within all of them: row 3 after 1000 earlier
    // rows becomes 1003.
    into.FirstUnfitRow = rows + more.FirstUnfitRow;
    into.FirstUnfitKey = more.FirstUnfitKey;
    into.FirstUnfitFault = more.FirstUnfitFault;
  }
  into.Nulls += more.Nulls;
  into.Integers += more.Integers;
  into.Reals += more.Reals;
  into.Texts += more.Texts;
  into.Blobs += more.Blobs;
  into.UnfitTexts += more.UnfitTexts;
}

}  // namespace

platform::Result<std::vector<RowSpan>> CutSpans(const Connection::Hold& hold, const protocol::TableManifest& table,
                                                const RowOrder& order, std::int64_t spanRows) {
  if (order.RowID.empty()) return std::vector<RowSpan>{RowSpan{}};
  // Each aggregate on its own: only a lone min() or max() is looked up at
  // one end of the b-tree rather than found by a scan.
  const std::string from = " FROM main." + QuoteName(table.Name) + ")";
  QARN_ASSIGN_OR_RETURN(auto statement, hold.Prepare("SELECT (SELECT min(" + order.RowID + ")" + from + ", (SELECT max(" +
                                                     order.RowID + ")" + from));
  QARN_ASSIGN_OR_RETURN(const bool row, hold.Step(statement.get()));
  // Over an empty table min() is NULL; one unbounded span is still returned, so the caller has
  // something to count.
  if (!row || sqlite3_column_type(statement.get(), 0) == SQLITE_NULL) return std::vector<RowSpan>{RowSpan{}};
  const std::int64_t first = sqlite3_column_int64(statement.get(), 0);
  const std::int64_t last = sqlite3_column_int64(statement.get(), 1);
  // Row ids are spread over last - first + 1 values, which can exceed what an
  // int64 holds: the arithmetic is unsigned, modulo 2^64.
  const std::uint64_t spread = static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(first);
  // `spanRows` is a divisor and must be above 0. Ids 1 to 2500 with 1000 to a span have a spread
  // of 2499 and give 2 + 1 = 3 pieces; the step is 2499 / 3 + 1 = 834, and the later spans start
  // at 835 and 1669.
  const std::size_t pieces = static_cast<std::size_t>(
      std::min<std::uint64_t>(kMostSpans, spread / static_cast<std::uint64_t>(spanRows) + 1));
  std::vector<RowSpan> spans(pieces);
  const std::uint64_t step = spread / pieces + 1;
  for (std::size_t i = 1; i < pieces; ++i) {
    const auto start = static_cast<std::int64_t>(static_cast<std::uint64_t>(first) + step * i);
    // Each cut closes one span right before the next opens. The first span keeps INT64_MIN as its
    // start and the last INT64_MAX as its end.
    spans[i].First = start;
    spans[i - 1].Last = start - 1;
  }
  return spans;
}

platform::Result<SpanCount> CountSpan(const Connection::Hold& hold, const protocol::TableManifest& table,
                                      const RowOrder& order, const RowSpan& span, bool digest) {
  QARN_ASSIGN_OR_RETURN(auto statement, prepareSpan(hold, table, order, span));
  sqlite3_stmt* s = statement.get();
  const int columns = static_cast<int>(table.Columns.size());
  SpanCount count;
  count.Columns.assign(table.Columns.size(), ColumnContent{});
  auto hasher = protocol::NewTableHasher(table.Name, table.Columns);
  // The statement reads the columns alone: a row id is looked up once the pass is over.
  const std::function<std::string()> key = [&] { return order.RowID.empty() ? rowKey(s, table, order) : ""; };
  for (;;) {
    QARN_ASSIGN_OR_RETURN(const bool row, hold.Step(s));
    if (!row) break;
    // Raised before the columns are read, so that it is the current row's position counted from 1.
    ++count.Rows;
    for (int i = 0; i < columns; ++i) {
      if (digest) HashColumnValue(hasher, s, i);
      count.Bytes += countValue(s, i, count.Rows, count.Columns[static_cast<std::size_t>(i)], key);
    }
  }
  if (digest) count.Digest = protocol::SumHex(hasher);
  if (order.RowID.empty()) return count;
  // The position was counted within this span, so the lookup uses the same bounds. It finds the
  // same row only if the counting statement also returned rows in row id order.
  for (ColumnContent& column : count.Columns) {
    if (column.UnfitTexts == 0) continue;
    QARN_ASSIGN_OR_RETURN(const std::int64_t rowID, rowIDAt(hold, table, order, span, column.FirstUnfitRow));
    column.FirstUnfitKey = "row id " + std::to_string(rowID);
  }
  return count;
}

void SumSpans(std::vector<SpanCount>& spans, protocol::TableManifest& table, TableContent& content) {
  content.Columns.assign(table.Columns.size(), ColumnContent{});
  for (SpanCount& span : spans) {
    // RowCount serves as the number of rows in the spans before this one, so it must be 0 on entry
    // and grow only after the columns are merged.
    for (std::size_t c = 0; c < content.Columns.size(); ++c) addColumn(content.Columns[c], span.Columns[c], table.RowCount);
    table.RowCount += span.Rows;
    table.EstimatedBytes += span.Bytes;
  }
  // Digests of separate spans cannot be joined into one of the whole stream, so only a lone span
  // hands its digest on. It is moved out of `spans`.
  if (spans.size() == 1) table.ContentSHA256 = std::move(spans.front().Digest);
}

platform::Result<std::string> DigestRows(const Connection::Hold& hold, const protocol::TableManifest& table) {
  // The inner function gathers the errors of every step, so that they are wrapped with the table's
  // name in one place.
  auto digest = [&]() -> platform::Result<std::string> {
    QARN_ASSIGN_OR_RETURN(const auto order, ReadRowOrder(hold, table));
    QARN_ASSIGN_OR_RETURN(auto statement, hold.Prepare(BuildTableQueries(table, order).Whole));
    sqlite3_stmt* s = statement.get();
    const int columns = static_cast<int>(table.Columns.size());
    auto hasher = protocol::NewTableHasher(table.Name, table.Columns);
    for (;;) {
      QARN_ASSIGN_OR_RETURN(const bool row, hold.Step(s));
      if (!row) return protocol::SumHex(hasher);
      for (int i = 0; i < columns; ++i) HashColumnValue(hasher, s, i);
    }
  }();
  if (!digest) return platform::Fail(platform::Errorf("read SQLite table %q: %w", {table.Name, digest.error()}));
  return digest;
}

}  // namespace sqlitesource
