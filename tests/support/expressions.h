// Builders of expression trees for tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/protocol/protocol.h"

namespace testsupport {

// Sets only the operator and the two names; the other fields keep their defaults.
inline protocol::Expression col(std::string table, std::string column) {
  protocol::Expression e;
  e.Op = "column";
  e.Table = std::move(table);
  e.Column = std::move(column);
  return e;
}

// The value is the exchange text, not a native number, and is not checked against the type:
// integer("7") gives Type "integer" with Value "7".
inline protocol::Expression literal(std::string type, std::string value) {
  protocol::Expression e;
  e.Op = "literal";
  e.Literal = protocol::Literal{.Type = std::move(type), .Value = std::move(value)};
  return e;
}

inline protocol::Expression text(std::string value) { return literal("text", std::move(value)); }
inline protocol::Expression integer(std::string value) { return literal("integer", std::move(value)); }

// Arguments keep the given order, and neither the name nor their number is checked here.
inline protocol::Expression op(std::string name, std::vector<protocol::Expression> args) {
  protocol::Expression e;
  e.Op = std::move(name);
  e.Args = std::move(args);
  return e;
}

}  // namespace testsupport
