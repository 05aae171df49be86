/*
 * Turns per-column counts of stored values into a plan for staging SQLite tables in PostgreSQL.
 * PlanCarriers first checks the requested carriers against the catalog, then takes each column
 * through a fixed precedence: a requested carrier, the envelope for parameter values, and last the
 * store's mapping or the values themselves. The result goes both into a readable plan and into a
 * copied manifest with its options. CarryIndexes runs afterwards, because it needs the finished
 * plans, and edits the catalog itself. Both rely on the catalog's contents standing at the same
 * positions as its tables and columns.
 */
#include "cmd/qarn-stage/carrier_plan.h"

#include <algorithm>
#include <array>

#include "internal/pgstore/mapping.h"
#include "internal/pgstore/projection.h"
#include "internal/pgstore/types.h"
#include "internal/platform/format.h"
#include "internal/platform/text.h"
#include "internal/sqlitesource/names.h"

namespace qarnstage {
namespace {

using platform::Result;
using sqlitesource::ColumnContent;

// The largest magnitude up to which every integer is exactly a double.
constexpr std::int64_t kExactDoubleLimit = std::int64_t{1} << 53;

// Changes only the bytes a to z, whatever the locale, so the bytes of multi-byte characters pass
// through unchanged.
std::string upperASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The envelope is not in this list, so ParseCarrierChoice refuses it as a requested type.
bool isStoreType(std::string_view type) {
  constexpr std::array kTypes = {pgstore::kTypeText,   pgstore::kTypeJSONB,  pgstore::kTypeSmallint,
                                 pgstore::kTypeBigint, pgstore::kTypeDouble, pgstore::kTypeBytea};
  return std::ranges::find(kTypes, type) != kTypes.end();
}

// Reached only for a column with no values to judge by. Real and Numeric share double precision.
std::string_view affinityCarrier(Affinity affinity) {
  switch (affinity) {
    case Affinity::Integer: return pgstore::kTypeBigint;
    case Affinity::Text: return pgstore::kTypeText;
    case Affinity::Blob: return pgstore::kTypeBytea;
    case Affinity::Real:
    case Affinity::Numeric: return pgstore::kTypeDouble;
  }
  return pgstore::kTypeText;
}

// A declared type the store maps to `carrier` for most keys; the envelope is text.
std::string declaredFor(std::string_view carrier) {
  if (carrier == pgstore::kTypeBigint) return "INTEGER";
  if (carrier == pgstore::kTypeSmallint) return "BOOLEAN";
  if (carrier == pgstore::kTypeDouble) return "REAL";
  if (carrier == pgstore::kTypeBytea) return "BLOB";
  if (carrier == pgstore::kTypeJSONB) return "JSON";
  return "TEXT";
}

// Kinds with a count of zero are left out: three integers from 1 to 9 and one null give "integer 3
// (1 to 9), null 1".
std::string kindsText(const ColumnContent& c) {
  std::string out;
  const auto add = [&](const char* kind, std::int64_t count) {
    if (count == 0) return;
    out += (out.empty() ? "" : ", ") + std::string(kind) + " " + std::to_string(count);
  };
  add("integer", c.Integers);
  // Appended straight after the integer count, before another kind adds its comma. The smallest
  // and largest values are used only when there are integers.
  if (c.Integers > 0) out += platform::Sprintf(" (%d to %d)", {c.SmallestInteger, c.LargestInteger});
  add("real", c.Reals);
  add("text", c.Texts);
  add("blob", c.Blobs);
  add("null", c.Nulls);
  return out.empty() ? "no values" : out;
}

// Testing the two ends is enough, since every other integer lies between them. 9007199254740993
// (2^53 + 1) fails, as a double would round it. Callers first make sure that the column holds
// integers.
bool integersExactAsDoubles(const ColumnContent& c) {
  return c.SmallestInteger >= -kExactDoubleLimit && c.LargestInteger <= kExactDoubleLimit;
}

// An empty Carrier means the column cannot be carried, and Why then gives the reason.
struct Choice {
  std::string Carrier;
  std::string Why;
};

// The carrier the values call for.
Choice carrierFor(const ColumnContent& c, std::string_view declared) {
  // Each comparison adds 0 or 1, so this counts the kinds present, not the values. Nulls are left
  // out because they do not decide a carrier: 5 integers and 2 nulls make one kind.
  const int kinds = (c.Integers > 0) + (c.Reals > 0) + (c.Texts > 0) + (c.Blobs > 0);
  const std::string envelope(kEnvelopeCarrier);
  if (kinds == 0) {
    const Affinity affinity = AffinityOf(declared);
    return {std::string(affinityCarrier(affinity)),
            platform::Sprintf("no values: the carrier of %s affinity", {AffinityName(affinity)})};
  }
  if (kinds == 1) {
    if (c.Integers > 0) return {std::string(pgstore::kTypeBigint), "integers only"};
    if (c.Reals > 0) return {std::string(pgstore::kTypeDouble), "reals only"};
    if (c.Texts > 0) return {std::string(pgstore::kTypeText), "text only"};
    return {std::string(pgstore::kTypeBytea), "blobs only"};
  }
  // The only mix that can avoid the envelope. Integers 1 to 10 beside reals become double
  // precision; one integer of 2^53 + 1 among them sends the whole column to the envelope.
  if (kinds == 2 && c.Integers > 0 && c.Reals > 0) {
    if (integersExactAsDoubles(c)) {
      return {std::string(pgstore::kTypeDouble),
              "integers and reals; every integer is exactly a double (they come back as reals)"};
    }
    return {envelope, "integers beyond 2^53 beside reals: no double holds them exactly"};
  }
  return {envelope, "several kinds, which no single type holds"};
}

// Whether a column of type `type` holds every value `c` counts exactly, as
// the value itself (an integer as a double where it is one exactly).
bool holdsExactly(std::string_view type, const ColumnContent& c) {
  // Nulls do not count against a type, so a column of nulls alone passes every test below except
  // the one for jsonb.
  const bool onlyIntegers = c.Reals == 0 && c.Texts == 0 && c.Blobs == 0;
  if (type == pgstore::kTypeBigint) return onlyIntegers;
  if (type == pgstore::kTypeSmallint) {
    // The limits are those of a 16-bit integer: 0 to 32767 fits, while a single 32768 rules
    // smallint out.
    return onlyIntegers && (c.Integers == 0 || (c.SmallestInteger >= -32768 && c.LargestInteger <= 32767));
  }
  if (type == pgstore::kTypeDouble) return c.Texts == 0 && c.Blobs == 0 && (c.Integers == 0 || integersExactAsDoubles(c));
  if (type == pgstore::kTypeText) return c.Integers == 0 && c.Reals == 0 && c.Blobs == 0;
  if (type == pgstore::kTypeBytea) return c.Integers == 0 && c.Reals == 0 && c.Texts == 0;
  return false;  // jsonb keeps its own text of a document, not the source's
}

// The carrier the store's own mapping gives the column when it holds every
// value exactly; otherwise the carrier its values call for.
Choice storeOrContentCarrier(const std::string& table, const protocol::Column& column, const ColumnContent& c) {
  // The values' own carrier is the fallback when there is no mapping, when both agree, or when the
  // mapped type would lose something. For a column without values the mapped type wins over the
  // affinity, unless it is jsonb, which holdsExactly refuses; jsonb is therefore chosen only
  // through a requested carrier.
  Choice content = carrierFor(c, column.DeclaredType);
  const auto mapped = pgstore::postgresType(table, column);
  if (!mapped || *mapped == content.Carrier || !holdsExactly(*mapped, c)) return content;
  return {*mapped, "the type its declared type maps to, which holds every value"};
}

std::string unfitProblem(const protocol::Column& column, const ColumnContent& c) {
  return platform::Sprintf("column %q: %d %s PostgreSQL cannot hold, the first in row %d (%s): %s",
                           {column.Name, c.UnfitTexts, std::string(c.UnfitTexts == 1 ? "text" : "texts"),
                            c.FirstUnfitRow, c.FirstUnfitKey, c.FirstUnfitFault});
}

// The first match wins, so a second choice for the same column has no effect. The pointer refers
// into choices and is valid only while that vector is unchanged.
const CarrierChoice* choiceFor(const std::vector<CarrierChoice>& choices, const std::string& table,
                               const std::string& column) {
  const auto found = std::ranges::find_if(choices, [&](const CarrierChoice& choice) {
    return sqlitesource::SameName(choice.Table, table) && sqlitesource::SameName(choice.Column, column);
  });
  return found == choices.end() ? nullptr : &*found;
}

// The first-problem fields are set once and belong to Problems[0]. They name the first column in
// column order, not the lowest row: a problem in row 9 of column 1 stays first even if column 2
// has one in row 2.
void addProblem(TableCarriers& plan, const protocol::Column& column, std::string problem, std::int64_t row) {
  if (plan.Problems.empty()) {
    plan.FirstProblemColumn = column.Name;
    plan.FirstProblemRow = row;
  }
  plan.Problems.push_back(std::move(problem));
}

// Gives the store's manifest a declared type that maps to the carrier, and
// the options the carrier where no declared type does (the envelope, and
// columns whose table.column key the store maps by name).
void carry(TableCarriers& plan, std::size_t i, const std::string& carrier) {
  // This is the plan's own copy of the manifest, so the catalog's table keeps its declared types.
  protocol::Column& column = plan.Carried.Columns[i];
  const bool envelope = carrier == kEnvelopeCarrier;
  const std::string type = envelope ? std::string(pgstore::kTypeText) : carrier;
  column.DeclaredType = declaredFor(type);
  // Asks the store what it makes of the rewritten declared type, so this must follow the
  // assignment above. The options entry is added only where that answer differs from the wanted
  // carrier or the envelope is used.
  const auto mapped = pgstore::projectColumn(plan.Table, column);
  if (envelope || !mapped || mapped->Type != type || mapped->ParamsJSON) {
    plan.Options.Carriers.push_back({column.Name, type, envelope});
  }
}

TableCarriers planTable(const protocol::TableManifest& table, const sqlitesource::TableContent& content,
                        const std::vector<CarrierChoice>& choices) {
  // Carried starts as a full copy of the table, and carry then rewrites its columns one at a time.
  TableCarriers plan{.Table = table.Name, .Carried = table, .Content = content};
  for (std::size_t i = 0; i < table.Columns.size(); ++i) {
    // Read from the original table rather than from plan.Carried, so the plan reports the type as
    // first declared.
    const protocol::Column& column = table.Columns[i];
    const ColumnContent& c = content.Columns[i];
    ColumnCarrierPlan columnPlan{column.Name, column.DeclaredType, kindsText(c), "", ""};
    Choice choice;
    if (const CarrierChoice* asked = choiceFor(choices, table.Name, column.Name)) {
      choice = {asked->Type, "--carrier"};  // a value it cannot hold is refused by the staging, at its row
    } else if (pgstore::isParamsJSONValue(table.Name, column)) {
      choice = {std::string(kEnvelopeCarrier), "the service's parameter values: every kind in the value envelope"};
    } else {
      choice = storeOrContentCarrier(table.Name, column, c);
    }
    // Tested after the choice is made, so texts that do not fit override even a requested carrier.
    // With the carrier cleared, carry is skipped and the manifest's column stays as declared.
    if (c.UnfitTexts > 0) {
      addProblem(plan, column, unfitProblem(column, c), c.FirstUnfitRow);
      choice.Carrier.clear();
      choice.Why = platform::Sprintf("%d %s PostgreSQL cannot hold, the first with %s",
                                     {c.UnfitTexts, std::string(c.UnfitTexts == 1 ? "text" : "texts"),
                                      c.FirstUnfitFault});
    }
    // Must come before the move below, which empties choice.Carrier.
    if (!choice.Carrier.empty()) carry(plan, i, choice.Carrier);
    columnPlan.Carrier = std::move(choice.Carrier);
    columnPlan.Why = std::move(choice.Why);
    // One entry is added for every column, carried or not, which keeps positions equal to those in
    // content.Columns; carryIndex depends on that.
    plan.Columns.push_back(std::move(columnPlan));
  }
  return plan;
}

// Stops at the first choice that matches nothing. Without this check such a choice would go
// unnoticed, since planTable only looks choices up by the columns it visits.
Result<void> checkChoices(const sqlitesource::Catalog& catalog, const std::vector<CarrierChoice>& choices) {
  for (const CarrierChoice& choice : choices) {
    const auto table = std::ranges::find_if(catalog.Tables, [&](const protocol::TableManifest& t) {
      return sqlitesource::SameName(t.Name, choice.Table);
    });
    if (table == catalog.Tables.end()) {
      return platform::Fail(platform::Errorf("--carrier %s.%s: no such table", {choice.Table, choice.Column}));
    }
    if (std::ranges::none_of(table->Columns, [&](const protocol::Column& c) {
          return sqlitesource::SameName(c.Name, choice.Column);
        })) {
      return platform::Fail(platform::Errorf("--carrier %s.%s: no such column", {choice.Table, choice.Column}));
    }
  }
  return {};
}

// Compares names exactly, unlike choiceFor; the plan's name is a copy of the catalog table's name.
const TableCarriers* planOf(const std::vector<TableCarriers>& plans, const std::string& table) {
  const auto found = std::ranges::find(plans, table, &TableCarriers::Table);
  return found == plans.end() ? nullptr : &*found;
}

const ColumnCarrierPlan* columnOf(const TableCarriers& plan, const std::string& column) {
  const auto found = std::ranges::find(plan.Columns, column, &ColumnCarrierPlan::Column);
  return found == plan.Columns.end() ? nullptr : &*found;
}

// Why an index cannot be carried as its columns are carried; empty when it can.
// Its keys' transforms are adjusted on the way.
std::string carryIndex(protocol::IndexDescriptor& index, const TableCarriers& plan,
                       const sqlitesource::TableContent& content) {
  for (protocol::IndexKey& key : index.Keys) {
    const ColumnCarrierPlan* column = columnOf(plan, key.Column);
    // Only case-folding keys on columns not carried as text need attention. A key whose column is
    // not in the plan is left alone.
    if (column == nullptr || key.Transform != "ascii_casefold" || column->Carrier == pgstore::kTypeText) continue;
    if (column->Carrier == kEnvelopeCarrier) {
      // The pointer points into plan.Columns, so the subtraction gives the column's position,
      // which is also its position in content.Columns.
      const std::size_t at = static_cast<std::size_t>(column - plan.Columns.data());
      if (content.Columns[at].Blobs > 0) {
        return platform::Sprintf("its NOCASE key %q holds blobs in the value envelope, whose letters NOCASE "
                                 "leaves as they are",
                                 {key.Column});
      }
      continue;  // the envelope's own letters are small; the texts' fold as NOCASE folds them
    }
    if (column->Carrier == pgstore::kTypeJSONB) {
      return platform::Sprintf("its NOCASE key %q is carried as jsonb", {key.Column});
    }
    // Numbers and bytes have no text to fold, so the key compares them as they are. If a later key
    // or condition returns a reason, this change stays in the descriptor, but the caller then
    // keeps only the index's names and that reason.
    key.Transform = "identity";
  }
  for (const protocol::IndexPredicate& predicate : index.Predicates) {
    const ColumnCarrierPlan* column = columnOf(plan, predicate.Column);
    if (column != nullptr && column->Carrier != pgstore::kTypeText) {
      return platform::Sprintf("its condition compares column %q, carried as %s, with a text",
                               {predicate.Column, column->Carrier});
    }
  }
  return "";
}

}  // namespace

// The words are sought anywhere in the type and the first rule that matches wins, so the order of
// the tests matters: "POINT" contains INT and gives Integer, "VARCHAR(10)" gives Text, and
// "BOOLEAN" matches nothing and gives Numeric.
Affinity AffinityOf(std::string_view declared) {
  const std::string type = upperASCII(declared);
  const auto has = [&](std::string_view word) { return type.find(word) != std::string::npos; };
  if (has("INT")) return Affinity::Integer;
  if (has("CHAR") || has("CLOB") || has("TEXT")) return Affinity::Text;
  if (has("BLOB") || type.empty()) return Affinity::Blob;
  if (has("REAL") || has("FLOA") || has("DOUB")) return Affinity::Real;
  return Affinity::Numeric;
}

const char* AffinityName(Affinity affinity) {
  switch (affinity) {
    case Affinity::Integer: return "INTEGER";
    case Affinity::Text: return "TEXT";
    case Affinity::Blob: return "BLOB";
    case Affinity::Real: return "REAL";
    case Affinity::Numeric: return "NUMERIC";
  }
  return "NUMERIC";
}

Result<CarrierChoice> ParseCarrierChoice(std::string_view text) {
  const std::size_t equals = text.find('=');
  // The search runs backwards from the "=", so dots in the type are ignored: "main.t.v=bigint" has
  // "=" at 8 and the dot at 6, giving table "main.t" and column "v". Without an "=" the dot counts
  // as missing too, and one test below covers both cases.
  const std::size_t dot = equals == std::string_view::npos ? std::string_view::npos : text.rfind('.', equals);
  // Refuses an empty table name (dot at 0) and an empty column name (dot right before the "="). An
  // empty type gets past here and is refused by isStoreType.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == equals) {
    return platform::Fail(platform::Errorf("--carrier %q: not TABLE.COLUMN=TYPE", {std::string(text)}));
  }
  CarrierChoice choice{std::string(text.substr(0, dot)), std::string(text.substr(dot + 1, equals - dot - 1)),
                       std::string(text.substr(equals + 1))};
  if (!isStoreType(choice.Type)) {
    return platform::Fail(platform::Errorf(
        "--carrier %q: type %q is none of text, jsonb, smallint, bigint, double precision, bytea",
        {std::string(text), choice.Type}));
  }
  return choice;
}

Result<std::vector<TableCarriers>> PlanCarriers(const sqlitesource::Catalog& catalog,
                                                const std::vector<CarrierChoice>& choices) {
  // Comes before any planning, so a bad choice returns an error and no partial plans.
  QARN_TRY(checkChoices(catalog, choices));
  std::vector<TableCarriers> plans;
  for (std::size_t t = 0; t < catalog.Tables.size(); ++t) {
    plans.push_back(planTable(catalog.Tables[t], catalog.Contents[t], choices));
  }
  return plans;
}

// The plans must come from this same catalog, since tables are matched by name and contents by
// position.
void CarryIndexes(sqlitesource::Catalog& catalog, const std::vector<TableCarriers>& plans) {
  std::vector<protocol::SchemaObject> carried;
  for (protocol::SchemaObject& index : catalog.Indexes) {
    const TableCarriers* plan = planOf(plans, index.TableName);
    const auto table = std::ranges::find(catalog.Tables, index.TableName, &protocol::TableManifest::Name);
    std::string reason;
    // If any of these is missing, the reason stays empty and the index is carried unchanged.
    if (plan != nullptr && index.Descriptor.Index && table != catalog.Tables.end()) {
      const auto& content = catalog.Contents[static_cast<std::size_t>(table - catalog.Tables.begin())];
      // The descriptor is passed by reference, so adjusted key transforms travel with the index
      // when it is moved into carried.
      reason = carryIndex(*index.Descriptor.Index, *plan, content);
    }
    if (reason.empty()) {
      carried.push_back(std::move(index));
    } else {
      catalog.NotCarried.push_back({index.Name, "index", index.TableName, std::move(reason)});
    }
  }
  // Replaced only after the loop, which is still walking the old list and moving entries out of
  // it.
  catalog.Indexes = std::move(carried);
  // Sorts the whole list, including omissions that were there before this call; entries with equal
  // names keep their relative order.
  std::ranges::stable_sort(catalog.NotCarried, {}, &sqlitesource::Omission::Name);
}

}  // namespace qarnstage
