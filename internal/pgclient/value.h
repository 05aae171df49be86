// The values exchanged with the PostgreSQL client: written by binary COPY and
// returned by queries. Text and byte strings are distinct kinds.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "internal/platform/format.h"

namespace pgclient {

struct Null {
  friend bool operator==(Null, Null) { return true; }
};

struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

using Value = std::variant<Null, std::string, Bytes, std::int16_t, std::int32_t, std::int64_t, float, double>;

// The kind's name, as %T prints it: "null", "text", "bytes", "int16", "int32",
// "int64", "float32", "float64".
const char* KindName(const Value& value);

platform::Formatted Describe(const Value& value);

}  // namespace pgclient
