/*
 * Renders an SQLiteValue for messages; the source form quotes and escapes both texts, while the
 * plain form shows them raw.
 */
#include "internal/protocol/protocol.h"

#include "internal/platform/text.h"

namespace protocol {

platform::Formatted Describe(const SQLiteValue& value) {
  return {
      .plain = "{" + value.Type + " " + value.Value + "}",
      .source = "protocol.SQLiteValue{Type:" + platform::Quote(value.Type) +
                ", Value:" + platform::Quote(value.Value) + "}",
      .kind = "protocol.SQLiteValue",
  };
}

}  // namespace protocol
