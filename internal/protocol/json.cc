/*
 * Turns exchange records into compact JSON objects and back. Writing builds an ordered document
 * through the toJson overloads and dumps it. Reading has two stages: DocumentBuilder takes the
 * parser's events and builds a tree, enforcing the nesting limit and the rule for null members,
 * then the fromJson overloads pull fields out of that tree through Members, which calls back into
 * them for nested records and lists. Errors travel as Result values, and the first one ends the
 * read.
 */
#include "internal/protocol/json.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>
#include <nlohmann/json.hpp>

#include "internal/platform/format.h"

namespace protocol {
namespace {

using Json = nlohmann::ordered_json;  // written: keys in field order
using ReadJson = nlohmann::json;

// Deeper JSON is refused while it is read, before any of it is built, so that
// neither building nor copying nor reading a document can exhaust the stack.
// Expression trees of 1000 levels take two JSON levels each.
constexpr std::size_t kMaxNesting = 2048;

// ---- Writing ----

Json toJson(const SQLiteValue& value) {
  Json j = Json::object();
  j["t"] = value.Type;
  // Nothing is lost by leaving out an empty value: an empty text becomes {"t":"text"}, and reading
  // that back leaves Value empty again.
  if (!value.Value.empty()) j["v"] = value.Value;
  return j;
}

Json toJson(const Column& column) {
  Json j = Json::object();
  j["cid"] = column.CID;
  j["name"] = column.Name;
  j["declared_type"] = column.DeclaredType;
  j["not_null"] = column.NotNull;
  // Tests presence, not emptiness: a default of "" is written, so it stays distinct from no
  // default when read back.
  if (column.DefaultValue) j["default_value"] = *column.DefaultValue;
  j["primary_key_position"] = column.PrimaryKey;
  j["hidden"] = column.Hidden;
  return j;
}

Json toJson(const Literal& literal) {
  Json j = Json::object();
  j["type"] = literal.Type;
  if (!literal.Value.empty()) j["value"] = literal.Value;
  return j;
}

// Recurses once per tree level. Absent parts are omitted, so a node with nothing but an operator
// is just {"op":"..."}.
Json toJson(const Expression& expression) {
  Json j = Json::object();
  j["op"] = expression.Op;
  if (!expression.Table.empty()) j["table"] = expression.Table;
  if (!expression.Column.empty()) j["column"] = expression.Column;
  if (expression.Literal) j["literal"] = toJson(*expression.Literal);
  if (!expression.Args.empty()) {
    Json args = Json::array();
    for (const Expression& arg : expression.Args) args.push_back(toJson(arg));
    // Moved, because a copy here would duplicate the whole subtree again at each level on the way
    // up.
    j["args"] = std::move(args);
  }
  return j;
}

Json toJson(const TableReference& reference) {
  Json j = Json::object();
  j["table"] = reference.Table;
  j["alias"] = reference.Alias;
  return j;
}

Json toJson(const ViewColumn& column) {
  Json j = Json::object();
  j["name"] = column.Name;
  j["expression"] = toJson(column.Expression);
  return j;
}

Json toJson(const ViewJoin& join) {
  Json j = Json::object();
  j["kind"] = join.Kind;
  j["table"] = toJson(join.Table);
  j["on"] = toJson(join.On);
  return j;
}

template <class T>
Json listJson(const std::vector<T>& list) {
  // Starting from an array makes an empty list come out as [] and not null.
  Json j = Json::array();
  for (const T& item : list) {
    if constexpr (std::same_as<T, std::string>) {
      j.push_back(item);
    } else {
      j.push_back(toJson(item));
    }
  }
  return j;
}

Json toJson(const ViewDescriptor& view) {
  Json j = Json::object();
  j["columns"] = listJson(view.Columns);
  j["from"] = toJson(view.From);
  j["joins"] = listJson(view.Joins);
  // Written even when the expression is empty, as {"op":""}.
  j["where"] = toJson(view.Where);
  j["dependencies"] = listJson(view.Dependencies);
  return j;
}

// ---- Reading ----

platform::Error wrongKind(std::string_view key, std::string_view kind) {
  return platform::Errorf("value of key %q is not %s", {key, kind});
}

// Builds the document of one JSON text as the parser reads it. A member whose
// value is null is dropped, so that it leaves an earlier member of the same
// key in place: of repeated keys the later non-null value wins. Nesting deeper
// than kMaxNesting ends the parse.
class DocumentBuilder final : public nlohmann::json_sax<ReadJson> {
 public:
  // The document, once sax_parse has returned true.
  ReadJson& document() { return document_; }
  // Why sax_parse returned false.
  const platform::Error& error() const { return *error_; }

  // Scalars of every kind share the path through add; place decides whether a null is kept.
  bool null() override { return add(nullptr); }
  bool boolean(bool value) override { return add(value); }
  bool number_integer(number_integer_t value) override { return add(value); }
  bool number_unsigned(number_unsigned_t value) override { return add(value); }
  bool number_float(number_float_t value, const string_t&) override { return add(value); }
  // The parser passes its text by non-const reference, so it can be moved out instead of copied.
  bool string(string_t& value) override { return add(std::move(value)); }
  bool binary(binary_t& value) override { return add(std::move(value)); }
  bool start_object(std::size_t) override { return open(ReadJson::object()); }
  bool key(string_t& key) override {
    // One pending key is enough despite nesting: place uses it for a container's own member before
    // any key inside that container overwrites it.
    key_ = std::move(key);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(ReadJson::array()); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    // "[json.exception.parse_error.101] parse error at ...": the part after the tag.
    std::string_view what = error.what();
    if (const auto end = what.find("] "); what.starts_with("[json.exception") && end != std::string_view::npos) {
      what.remove_prefix(end + 2);
    }
    // Each path that returns false must set error_ first, since error() dereferences it unchecked.
    error_ = platform::Errorf("invalid JSON: %s", {what});
    return false;
  }

 private:
  // Places `value` where the parser stands; the place, or nullptr when a null
  // member was dropped.
  ReadJson* place(ReadJson value) {
    // With no container open, the value is the outermost one and becomes the document.
    if (open_.empty()) {
      document_ = std::move(value);
      return &document_;
    }
    ReadJson& parent = *open_.back();
    // Array items are kept even when null, so that positions hold and a reader can refuse the null
    // as a wrong kind.
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    // Returning before parent[key_] matters, as that lookup would create the member.
    // {"a":1,"a":null} therefore keeps 1.
    if (value.is_null()) return nullptr;
    ReadJson& member = parent[key_];
    // A repeated key replaces the earlier value whole, without merging: {"a":{"x":1},"a":{"y":2}}
    // keeps only y.
    member = std::move(value);
    return &member;
  }

  bool add(ReadJson value) {
    // The returned place is not needed, for a scalar has no children to attach.
    place(std::move(value));
    return true;
  }

  bool open(ReadJson container) {
    // Counts the containers already open, so the 2048th is accepted and the 2049th refused.
    if (open_.size() >= kMaxNesting) {
      error_ = platform::Error("JSON records nested too deeply");
      return false;
    }
    // Never a null pointer: place returns one only for null values, and a container is not null
    // even when empty.
    open_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  ReadJson document_;
  // The containers still open, outermost first, as pointers into document_. They stay valid
  // because only the innermost one grows: while a child is open, nothing is added to its parent
  // that could move the child.
  std::vector<ReadJson*> open_;
  std::string key_;
  std::optional<platform::Error> error_;
};

// The members of one JSON object, read into the fields of a record. Each
// reader leaves its field alone when the key is missing.
class Members {
 public:
  // Borrows the object, so the tree must outlive this reader. Callers check is_object first, since
  // on another kind every key would seem missing.
  explicit Members(const ReadJson& object) : object_(object) {}

  platform::Result<void> Text(const char* key, std::string& out) const {
    const ReadJson* value = find(key);
    if (value == nullptr) return {};
    if (!value->is_string()) return platform::Fail(wrongKind(key, "a string"));
    out = value->get<std::string>();
    return {};
  }

  platform::Result<void> OptionalText(const char* key, std::optional<std::string>& out) const {
    const ReadJson* value = find(key);
    if (value == nullptr) return {};
    if (!value->is_string()) return platform::Fail(wrongKind(key, "a string"));
    out = value->get<std::string>();
    return {};
  }

  platform::Result<void> Integer(const char* key, std::int64_t& out) const {
    const ReadJson* value = find(key);
    if (value == nullptr) return {};
    // The parser stores non-negative integers as unsigned and negative ones as signed, so both
    // need a branch. 9223372036854775807 passes here, while 9223372036854775808 falls through to
    // the error.
    if (value->is_number_unsigned() &&
        value->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(value->get<std::uint64_t>());
    } else if (value->is_number_integer() && !value->is_number_unsigned()) {
      out = value->get<std::int64_t>();
    } else {
      return platform::Fail(wrongKind(key, "a 64-bit integer"));
    }
    return {};
  }

  platform::Result<void> Boolean(const char* key, bool& out) const {
    const ReadJson* value = find(key);
    if (value == nullptr) return {};
    if (!value->is_boolean()) return platform::Fail(wrongKind(key, "a boolean"));
    out = value->get<bool>();
    return {};
  }

  template <class T>
  platform::Result<void> Record(const char* key, T& out) const;

  template <class T>
  platform::Result<void> OptionalRecord(const char* key, std::optional<T>& out) const {
    // Looked up here as well as in Record, which reports success for a missing key too: without
    // this, an absent member would become an empty record.
    const ReadJson* value = find(key);
    if (value == nullptr) return {};
    T record;
    QARN_TRY(Record(key, record));
    out = std::move(record);
    return {};
  }

  template <class T>
  platform::Result<void> List(const char* key, std::vector<T>& out) const;

 private:
  // Needs no test for null, because DocumentBuilder has already dropped null members.
  const ReadJson* find(const char* key) const {
    const auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }

  const ReadJson& object_;
};

// Any tag is accepted at this point; an unknown one is refused only when the value is hashed.
platform::Result<void> fromJson(const Members& m, SQLiteValue& out) {
  QARN_TRY(m.Text("t", out.Type));
  return m.Text("v", out.Value);
}

platform::Result<void> fromJson(const Members& m, Column& out) {
  QARN_TRY(m.Integer("cid", out.CID));
  QARN_TRY(m.Text("name", out.Name));
  QARN_TRY(m.Text("declared_type", out.DeclaredType));
  QARN_TRY(m.Boolean("not_null", out.NotNull));
  QARN_TRY(m.OptionalText("default_value", out.DefaultValue));
  QARN_TRY(m.Integer("primary_key_position", out.PrimaryKey));
  return m.Integer("hidden", out.Hidden);
}

platform::Result<void> fromJson(const Members& m, Literal& out) {
  QARN_TRY(m.Text("type", out.Type));
  return m.Text("value", out.Value);
}

// Recurses through List into this same overload for each argument; the nesting limit applied
// during parsing bounds the depth.
platform::Result<void> fromJson(const Members& m, Expression& out) {
  QARN_TRY(m.Text("op", out.Op));
  QARN_TRY(m.Text("table", out.Table));
  QARN_TRY(m.Text("column", out.Column));
  QARN_TRY(m.OptionalRecord("literal", out.Literal));
  return m.List("args", out.Args);
}

platform::Result<void> fromJson(const Members& m, TableReference& out) {
  QARN_TRY(m.Text("table", out.Table));
  return m.Text("alias", out.Alias);
}

platform::Result<void> fromJson(const Members& m, ViewColumn& out) {
  QARN_TRY(m.Text("name", out.Name));
  return m.Record("expression", out.Expression);
}

platform::Result<void> fromJson(const Members& m, ViewJoin& out) {
  QARN_TRY(m.Text("kind", out.Kind));
  QARN_TRY(m.Record("table", out.Table));
  return m.Record("on", out.On);
}

platform::Result<void> fromJson(const Members& m, ViewDescriptor& out) {
  QARN_TRY(m.List("columns", out.Columns));
  QARN_TRY(m.Record("from", out.From));
  QARN_TRY(m.List("joins", out.Joins));
  QARN_TRY(m.Record("where", out.Where));
  return m.List("dependencies", out.Dependencies);
}

// `value`, the value of `key`, into `out`.
template <class T>
platform::Result<void> readRecord(const ReadJson& value, std::string_view key, T& out) {
  // Also refuses a null item of a list, which the builder keeps.
  if (!value.is_object()) return platform::Fail(wrongKind(key, "an object"));
  return fromJson(Members(value), out);
}

template <class T>
platform::Result<void> Members::Record(const char* key, T& out) const {
  const ReadJson* value = find(key);
  if (value == nullptr) return {};
  return readRecord(*value, key, out);
}

template <class T>
platform::Result<void> Members::List(const char* key, std::vector<T>& out) const {
  const ReadJson* value = find(key);
  if (value == nullptr) return {};
  if (!value->is_array()) return platform::Fail(wrongKind(key, "an array"));
  // Collected aside and moved at the end, so a bad item leaves the caller's list as it was.
  std::vector<T> list;
  list.reserve(value->size());
  for (const ReadJson& item : *value) {
    if constexpr (std::same_as<T, std::string>) {
      if (!item.is_string()) return platform::Fail(wrongKind(key, "an array of strings"));
      list.push_back(item.get<std::string>());
    } else {
      T record;
      // Errors about the item itself name the key of the list, since an item has none of its own.
      QARN_TRY(readRecord(item, key, record));
      list.push_back(std::move(record));
    }
  }
  out = std::move(list);
  return {};
}

}  // namespace

template <JSONRecord T>
platform::Result<std::string> ToJSON(const T& record) {
  try {
    // Without an indent argument dump writes no white space, and by default it throws type_error
    // on text that is not UTF-8.
    return toJson(record).dump();
  } catch (const Json::type_error&) {
    return platform::Fail("record text is not valid UTF-8");
  }
}

template <JSONRecord T>
platform::Result<T> FromJSON(std::string_view json) {
  // The parser takes a NUL byte for the end of the text; JSON has none outside strings.
  if (const auto nul = json.find('\0'); nul != std::string_view::npos) {
    return platform::Fail(platform::Errorf("invalid JSON: NUL byte at input byte %d", {nul}));
  }
  DocumentBuilder builder;
  // sax_parse is strict by default, so text after the first value is an error too.
  if (!ReadJson::sax_parse(json, &builder)) return platform::Fail(builder.error());
  const ReadJson& document = builder.document();
  // Fields whose keys are missing keep the defaults set here, and a bare null returns the record
  // untouched.
  T record;
  if (document.is_null()) return record;
  if (!document.is_object()) return platform::Fail("JSON value is not an object");
  QARN_TRY(fromJson(Members(document), record));
  return record;
}

// The template bodies are visible only in this source file, so callers elsewhere link against
// these instantiations. A type added to JSONRecord needs its own line here.
#define QARN_JSON_RECORD(T)                                                  \
  template platform::Result<std::string> ToJSON<T>(const T& record); \
  template platform::Result<T> FromJSON<T>(std::string_view json);
QARN_JSON_RECORD(SQLiteValue)
QARN_JSON_RECORD(Column)
QARN_JSON_RECORD(ViewDescriptor)
QARN_JSON_RECORD(ViewColumn)
QARN_JSON_RECORD(ViewJoin)
QARN_JSON_RECORD(TableReference)
QARN_JSON_RECORD(Expression)
QARN_JSON_RECORD(Literal)
#undef QARN_JSON_RECORD

}  // namespace protocol
