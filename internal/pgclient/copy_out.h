// Rows read by `COPY (query) TO STDOUT (FORMAT binary)`: each row is handed
// over as it arrives, its fields pointing into the one buffer libpq filled
// for it, valid for the call only. Nothing is collected or copied again.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "internal/pgclient/copy_format.h"
#include "internal/platform/error.h"

namespace pgclient {

// A row and the type oids of its columns, as the query's description gives them.
struct CopyRow {
  std::span<const unsigned> Types;
  std::span<const CopyField> Fields;
};

// Called once per row, in the order the query yields them; its first error
// ends the reading and is returned.
using CopyRowSink = std::function<platform::Result<void>(const CopyRow& row)>;

}  // namespace pgclient
