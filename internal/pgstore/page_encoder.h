// The COPY rows of a stage table, encoded straight from the source values,
// exchange texts or typed values: each value is projected (projection.h) and
// written in the binary form of its column with no client value in between,
// then the snapshot identifier and the row's source ordinal. The bytes and
// the errors are exactly those of convertValue of the value's exchange form
// followed by pgclient::CopyEncoder. Immutable once built; any number of
// threads may encode with one encoder at once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pgclient/copy.h"
#include "internal/pgstore/projection.h"
#include "internal/platform/error.h"
#include "internal/pgstore/typed_page.h"
#include "internal/protocol/protocol.h"

namespace pgstore {

class PageEncoder {
 public:
  // `projections` holds one entry per column, from projectColumn; both lists
  // must outlive the encoder.
  PageEncoder(std::string_view table, const std::vector<protocol::Column>& columns,
              const std::vector<ColumnProjection>& projections);

  // Appends `rows` to `out`, row i with the ordinal firstOrdinal + i. Fails
  // at the first row of another width than the columns ("row value count
  // mismatch") or the first value that does not convert, in row order; `out`
  // then holds a part of the rows.
  platform::Result<void> AppendRows(std::span<const protocol::Row> rows, std::int64_t firstOrdinal,
                                    const pgclient::UuidBytes& snapshot, std::string& out) const;
  // As above, for rows [first, last) of a typed page.
  platform::Result<void> AppendRows(const TypedPage& page, std::size_t first, std::size_t last,
                                    std::int64_t firstOrdinal, const pgclient::UuidBytes& snapshot,
                                    std::string& out) const;

 private:
  // How a column's values are written, decided once per column.
  // Converted: the params-JSON column and any other type.
  enum class Encoding { Text, Jsonb, Bigint, Smallint, Double, Bytea, Converted };
  struct Target {
    const protocol::Column* column;
    const ColumnProjection* projection;
    Encoding encoding;
  };

  static Encoding encodingOf(const ColumnProjection& projection);
  platform::Result<void> appendValue(const Target& target, const protocol::SQLiteValue& value,
                                     std::string& out) const;
  // The path of the params-JSON column and of anything unusual: convertValue,
  // then the client value's binary form.
  platform::Result<void> appendConverted(const Target& target, const protocol::SQLiteValue& value,
                                         std::string& out) const;
  platform::Result<void> appendTyped(const Target& target, const TypedPage& page, const TypedValue& value,
                                     std::string& out) const;

  std::string table_;
  std::vector<Target> targets_;
};

}  // namespace pgstore
