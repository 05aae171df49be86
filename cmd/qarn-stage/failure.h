// A staging failure with the place it concerns: the column and the row (in
// source order, from 1) where the store's error allows it. Conversion
// errors are found again by converting the failing page's values once more;
// the server's errors during a COPY name the line of the COPY (one line per
// row of the page) and often the column.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "internal/platform/error.h"
#include "internal/protocol/protocol.h"

namespace qarnstage {

struct Failure {
  std::string Message;  // the store's error, unchanged
  std::string Detail;   // the server's detail, if any
  std::string Column;   // empty when the error concerns no one column
  std::optional<std::int64_t> Row;
  std::string Hint;  // the server's hint, if any
  std::string Key;   // the row's primary key values, `(id)=(7)`, when known

  // `column "c", row 3, key (id)=(7): MESSAGE (DETAIL) (hint: HINT)`, the parts that are known.
  std::string Text() const;
};

// The error's message with the server's detail and hint, when it sent them:
// `MESSAGE (DETAIL) (hint: HINT)`. Every server error the command prints is
// shown so.
std::string ServerText(const platform::Error& error);

// PostgreSQL's limit of columns in a table.
inline constexpr std::size_t kPostgresMostColumns = 1600;

// The failure of a table that a stage table cannot hold: one with more
// columns than PostgreSQL allows beside the stage table's two system
// columns. Nothing for one that fits.
std::optional<Failure> TooManyColumns(const protocol::TableManifest& table);

// The page of a table at an index (0 for the first page), read again.
using PageAt = std::function<platform::Result<protocol::RowPage>(std::int64_t index)>;

// Where the staging of `table` failed with `error`. A server error names a
// row only when its report places it in a data line of a COPY ("COPY t, line
// N"), when it is a data or integrity error (SQLSTATE classes 22 and 23,
// raised for the line being read or, for a key, for the row inserted) and
// the line is a row of the table: an error of the table's storage, a limit
// or a shutdown arrives with the line last read, which is not its row. `lastPage` is the index
// of the last page handed to the staging (-1 before the first), `firstRow`
// the number of rows before it; `pageAt` is asked for that page only when the
// error is a value's.
Failure LocateFailure(const platform::Error& error, const protocol::TableManifest& table, std::int64_t lastPage,
                      std::int64_t firstRow, const PageAt& pageAt);

}  // namespace qarnstage
