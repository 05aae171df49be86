// Pages of typed values made from exchange pages, for the tests that hold the
// typed path to the exchange path.
#pragma once

#include <bit>
#include <optional>

#include "internal/pgstore/typed_page.h"
#include "internal/platform/base64.h"
#include "internal/platform/numbers.h"
#include "internal/protocol/protocol.h"

namespace testsupport {

// The page with its values typed, its cursor and digest unchanged; nothing
// when a value has a text that no typed value has (an unknown kind tag, a
// malformed integer, real or base64 text).
inline std::optional<pgstore::TypedPage> Typed(const protocol::RowPage& page) {
  pgstore::TypedPage typed;
  typed.Table = page.Table;
  typed.Columns = page.Columns;
  typed.NextCursor = page.NextCursor;
  typed.PageSHA256 = page.PageSHA256;
  for (const protocol::Row& row : page.Rows) {
    for (const protocol::SQLiteValue& value : row) {
      if (value.Type == "null") {
        typed.AddNull();
      } else if (value.Type == "integer") {
        auto number = platform::ParseInt(value.Value);
        if (!number) return std::nullopt;
        typed.AddInteger(*number);
      } else if (value.Type == "real") {
        auto bits = platform::ParseHexUint64(value.Value);
        if (!bits) return std::nullopt;
        typed.AddReal(std::bit_cast<double>(*bits));
      } else if (value.Type == "text") {
        typed.AddText(value.Value);
      } else if (value.Type == "blob") {
        auto bytes = platform::DecodeBase64(value.Value);
        if (!bytes) return std::nullopt;
        typed.AddBlob(*bytes);
      } else {
        return std::nullopt;
      }
    }
    typed.EndRow();
  }
  return typed;
}

}  // namespace testsupport
