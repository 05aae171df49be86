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
  std::string Key;      // the row's primary key values, `(id)=(7)`, when known

  // `column "c", row 3, key (id)=(7): MESSAGE (DETAIL)`, the parts that are known.
  std::string Text() const;
};

// The page of a table at an index (0 for the first page), read again.
using PageAt = std::function<platform::Result<protocol::RowPage>(std::int64_t index)>;

// Where the staging of `table` failed with `error`. `lastPage` is the index
// of the last page handed to the staging (-1 before the first), `firstRow`
// the number of rows before it; `pageAt` is asked for that page only when the
// error is a value's.
Failure LocateFailure(const platform::Error& error, const protocol::TableManifest& table, std::int64_t lastPage,
                      std::int64_t firstRow, const PageAt& pageAt);

}  // namespace qarnstage
