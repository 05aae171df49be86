// Schema objects decoded from a fuzzer's bytes: every field from the closed
// vocabularies often, from arbitrary bytes (NUL bytes, quotes and all) the rest
// of the time.
#pragma once

#include <string>

#include "fuzz/support/fuzz_input.h"
#include "internal/protocol/protocol.h"

namespace fuzz {

// Index and view objects are built by drawing field after field from one FuzzInput, so the order
// of the draws decides what an input means; moving one changes the fields after it and the sense
// of kept inputs. Name and DecodeLiteral supply the leaves, DecodeExpression nests them, and
// DecodeIndex and DecodeView assemble the objects. Object types are drawn apart from the
// descriptor, so the two may disagree.
inline std::string Name(FuzzInput& in) {
  // The explicit length keeps the NUL byte; a plain "\0" would read as an empty string.
  return in.Choice({"t", "a", "id", "idx\"; DROP SCHEMA public; --", "_zem_backup_x", std::string_view("\0", 1), ""});
}

inline protocol::Literal DecodeLiteral(FuzzInput& in) {
  protocol::Literal literal;
  literal.Type = in.Choice({"text", "integer", "real"});
  // Drawn independently of the type, so an "integer" may hold text that is no number.
  literal.Value = in.Choice({"1", "-5", "+7", "x'; DROP TABLE users; --", "a\\'b", ""});
  return literal;
}

inline protocol::Expression DecodeExpression(FuzzInput& in) {
  protocol::Expression expression;
  expression.Op = in.Choice(
      {"column", "literal", "eq", "ne", "and", "coalesce", "is_null", "if", "json_text_array_contains"});
  if (expression.Op == "column") {
    expression.Table = Name(in);
    expression.Column = Name(in);
  } else if (expression.Op == "literal") {
    if (in.Bool()) expression.Literal = DecodeLiteral(in);
  } else {
    // The test for remaining input ends the recursion. The count ignores Op, so "eq" can get
    // anything from no argument to three.
    for (int args = in.Byte() % 4; args > 0 && !in.empty(); --args) expression.Args.push_back(DecodeExpression(in));
  }
  return expression;
}

inline protocol::SchemaObject DecodeIndex(FuzzInput& in) {
  protocol::SchemaObject object;
  object.Name = Name(in);
  object.ObjectType = in.Choice({"index", "INDEX", "view"});
  object.TableName = Name(in);
  // Bytes such as 7, 15 and 255, one value in eight, leave the descriptor unset.
  if (in.Byte() % 8 == 7) return object;
  protocol::IndexDescriptor& index = object.Descriptor.Index.emplace();
  index.Unique = in.Bool();
  for (int keys = in.Byte() % 4; keys > 0; --keys) {
    // Braced initializers are evaluated from left to right, so Column is always drawn before
    // Transform.
    index.Keys.push_back({.Column = Name(in), .Transform = in.Choice({"identity", "ascii_casefold"})});
  }
  for (int predicates = in.Byte() % 4; predicates > 0; --predicates) {
    index.Predicates.push_back(
        {.Column = Name(in), .Operator = in.Choice({"eq", "ne"}), .Value = DecodeLiteral(in)});
  }
  return object;
}

inline protocol::TableReference DecodeReference(FuzzInput& in) { return {.Table = Name(in), .Alias = Name(in)}; }

inline protocol::SchemaObject DecodeView(FuzzInput& in) {
  protocol::SchemaObject object;
  object.Name = Name(in);
  object.ObjectType = in.Choice({"view", "VIEW", "index"});
  if (in.Byte() % 8 == 7) return object;
  protocol::ViewDescriptor& view = object.Descriptor.View.emplace();
  for (int columns = in.Byte() % 4; columns > 0; --columns) {
    // The reference stays valid through the body, since the next column is added only in the next
    // round.
    protocol::ViewColumn& column = view.Columns.emplace_back();
    column.Name = Name(in);
    column.Expression = DecodeExpression(in);
  }
  view.From = DecodeReference(in);
  for (int joins = in.Byte() % 3; joins > 0; --joins) {
    protocol::ViewJoin& join = view.Joins.emplace_back();
    join.Kind = in.Choice({"left", "LEFT", "inner"});
    join.Table = DecodeReference(in);
    join.On = DecodeExpression(in);
  }
  view.Where = DecodeExpression(in);
  return object;
}

}  // namespace fuzz
