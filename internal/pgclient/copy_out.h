// Rows read by `COPY (query) TO STDOUT (FORMAT binary)`: each row is handed
// over as it arrives, its fields pointing into the one buffer libpq filled
// for it, valid for the call only. Nothing is collected or copied again.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "internal/platform/error.h"

namespace pgclient {

// One field of a row in binary form; SQL NULL has no bytes.
struct CopyField {
  const char* data = nullptr;
  std::int32_t length = -1;  // -1 for NULL

  bool IsNull() const { return length < 0; }
  std::string_view Bytes() const { return {data, static_cast<std::size_t>(length)}; }
};

// A row and the type oids of its columns, as the query's description gives them.
struct CopyRow {
  std::span<const unsigned> Types;
  std::span<const CopyField> Fields;
};

// Called once per row, in the order the query yields them; its first error
// ends the reading and is returned.
using CopyRowSink = std::function<platform::Result<void>(const CopyRow& row)>;

}  // namespace pgclient
