// The catalog's pass over the rows of a table: it counts what each column
// holds, the rows and their content bytes, and can digest them on the way.
// A table with row id can be counted in spans of row ids, each read on a
// connection of its own, and the spans' counts summed in row id order; its
// digest, a stream in source order, comes from one whole pass.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/platform/error.h"
#include "internal/protocol/protocol.h"
#include "internal/sqlitesource/connection.h"
#include "internal/sqlitesource/source.h"
#include "internal/sqlitesource/table_order.h"

namespace sqlitesource {

// A part of a table's rows in source order: every row, or for a table with
// row id those whose row id lies in [First, Last].
struct RowSpan {
  std::int64_t First = INT64_MIN;
  std::int64_t Last = INT64_MAX;
};

// What the pass over one span found.
struct SpanCount {
  std::int64_t Rows = 0;
  std::int64_t Bytes = 0;                // the content bytes of the values (8 for a number)
  std::vector<ColumnContent> Columns;    // FirstUnfitRow counts from the span's first row
  std::string Digest;                    // of a whole pass that was asked to digest
};

// The spans to count a table in: several of about `spanRows` row ids each for
// a table with row id whose row ids spread over more than that, else one.
platform::Result<std::vector<RowSpan>> CutSpans(const Connection::Hold& hold, const protocol::TableManifest& table,
                                                const RowOrder& order, std::int64_t spanRows);

// Counts the rows of one span; with `digest` (one span of every row), digests
// them too. Errors are SQLite's, unwrapped.
platform::Result<SpanCount> CountSpan(const Connection::Hold& hold, const protocol::TableManifest& table,
                                      const RowOrder& order, const RowSpan& span, bool digest);

// The counts of a table's spans, given in row id order, summed into its
// RowCount, EstimatedBytes, ContentSHA256 (when digested) and `content`.
void SumSpans(std::vector<SpanCount>& spans, protocol::TableManifest& table, TableContent& content);

// The content digest of a table, from a pass over its rows in source order:
// "read SQLite table %q: %w" on failure.
platform::Result<std::string> DigestRows(const Connection::Hold& hold, const protocol::TableManifest& table);

}  // namespace sqlitesource
