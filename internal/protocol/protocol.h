// The exchange records shared with the upstream system: tables and their
// columns, pages of typed values, and catalogued schema objects. Plain values;
// fields in their exchange order. JSON forms live in json.h, digests in hash.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/format.h"

namespace protocol {

// One source value: a kind tag ("null", "integer", "real", "text", "blob") and
// its text form (decimal; IEEE-754 bits in hexadecimal; the text; base64).
struct SQLiteValue {
  std::string Type;
  std::string Value;

  friend bool operator==(const SQLiteValue&, const SQLiteValue&) = default;
};

// %#v prints protocol.SQLiteValue{Type:"real", Value:"8000000000000000"}.
platform::Formatted Describe(const SQLiteValue& value);

struct Column {
  std::int64_t CID = 0;
  std::string Name;
  std::string DeclaredType;
  bool NotNull = false;
  std::optional<std::string> DefaultValue;
  std::int64_t PrimaryKey = 0;
  std::int64_t Hidden = 0;

  friend bool operator==(const Column&, const Column&) = default;
};

using Row = std::vector<SQLiteValue>;

struct TableManifest {
  std::string Name;
  std::string ObjectType;
  std::string TableName;
  std::string SQL;
  std::vector<Column> Columns;
  std::vector<std::string> PrimaryKey;
  std::vector<std::string> OrderBy;
  bool UsesRowID = false;
  bool WithoutRowID = false;
  std::int64_t RowCount = 0;
  std::int64_t EstimatedBytes = 0;
  std::string ContentSHA256;
  bool DataExcluded = false;
  std::string ExclusionReason;
  std::optional<std::int64_t> SourceRevision;

  friend bool operator==(const TableManifest&, const TableManifest&) = default;
};

struct RowPage {
  std::string Table;
  std::vector<std::string> Columns;
  std::vector<Row> Rows;
  std::string NextCursor;
  std::string PageSHA256;
};

// A typed constant; Type uses the kind tags of SQLiteValue.
struct Literal {
  std::string Type;
  std::string Value;

  friend bool operator==(const Literal&, const Literal&) = default;
};

// One node of an expression tree.
struct Expression {
  std::string Op;
  std::string Table;
  std::string Column;
  std::optional<protocol::Literal> Literal;
  std::vector<Expression> Args;

  friend bool operator==(const Expression&, const Expression&) = default;
};

struct TableReference {
  std::string Table;
  std::string Alias;

  friend bool operator==(const TableReference&, const TableReference&) = default;
};

struct ViewColumn {
  std::string Name;
  protocol::Expression Expression;

  friend bool operator==(const ViewColumn&, const ViewColumn&) = default;
};

struct ViewJoin {
  std::string Kind;
  TableReference Table;
  Expression On;

  friend bool operator==(const ViewJoin&, const ViewJoin&) = default;
};

struct ViewDescriptor {
  std::vector<ViewColumn> Columns;
  TableReference From;
  std::vector<ViewJoin> Joins;
  Expression Where;
  std::vector<std::string> Dependencies;

  friend bool operator==(const ViewDescriptor&, const ViewDescriptor&) = default;
};

struct IndexKey {
  std::string Column;
  std::string Transform;
};

struct IndexPredicate {
  std::string Column;
  std::string Operator;
  protocol::Literal Value;
};

struct IndexDescriptor {
  bool Unique = false;
  std::vector<IndexKey> Keys;
  std::vector<IndexPredicate> Predicates;
};

struct TableDescriptor {
  std::vector<protocol::Column> Columns;
  std::vector<std::string> PrimaryKey;
  bool WithoutRowID = false;
};

struct TriggerDescriptor {
  std::string Timing;
  std::string Event;
  std::string Table;
  std::vector<std::string> UpdateOf;
  std::optional<Expression> When;
  std::vector<Expression> Program;
  std::vector<std::string> Dependencies;
};

struct SchemaDescriptor {
  std::optional<TableDescriptor> Table;
  std::optional<IndexDescriptor> Index;
  std::optional<ViewDescriptor> View;
  std::optional<TriggerDescriptor> Trigger;
};

using Timestamp = std::chrono::system_clock::time_point;

struct SchemaObject {
  std::string Name;
  std::string ObjectType;
  std::string TableName;
  std::int64_t Version = 0;
  std::string DefinitionSHA256;
  std::string SQLiteSQLSHA256;
  bool Active = false;
  std::optional<Timestamp> DeletedAt;
  Timestamp UpdatedAt{};
  std::string SQLiteSQL;
  SchemaDescriptor Descriptor;
};

}  // namespace protocol
