/*
 * Hashes a table's source values twice in one pass, once as they are and once as PostgreSQL would
 * return them, and compares both sums with the digests the caller holds. RestoreProof pulls pages
 * from the source, on its own thread after Start or else inside Of, and feeds them to
 * RestoreForms, which converts by column and stops at the first value it cannot convert. While
 * that thread runs, it alone touches the hashers, the change counts and the refusal; Of looks at
 * them only after joining it.
 */
#include "cmd/qarn-stage/restore_proof.h"

#include <bit>
#include <charconv>

#include "cmd/qarn-stage/outcome.h"
#include "internal/pgstore/mapping.h"
#include "internal/pgstore/types.h"
#include "internal/platform/base64.h"
#include "internal/platform/format.h"
#include "internal/platform/numbers.h"
#include "internal/platform/text.h"

namespace qarnstage {
namespace {

using protocol::SQLiteValue;

Failure failure(std::string message) { return Failure{std::move(message), "", "", std::nullopt}; }

// A key value as the failure shows it.
std::string shownValue(const SQLiteValue& value) {
  if (value.Type == "text") return platform::Quote(value.Value);
  if (value.Type == "real") {
    // A real carries its 64 bits as hex: 3ff8000000000000 is shown as 1.5. Text that does not
    // parse is shown as it stands.
    auto bits = platform::ParseHexUint64(value.Value);
    if (!bits) return value.Value;
    char digits[32];
    const auto end = std::to_chars(digits, digits + sizeof digits, std::bit_cast<double>(*bits)).ptr;
    return std::string(digits, end);
  }
  if (value.Type == "blob") {
    auto bytes = platform::DecodeBase64(value.Value);
    return bytes ? "x'" + platform::HexBytes(*bytes) + "'" : value.Value;
  }
  if (value.Type == "null") return "NULL";
  return value.Value;
}

// The type a column was staged in; an envelope gives every value back as it was.
std::optional<std::string> stagedType(const protocol::TableManifest& manifest, const protocol::Column& column,
                                      const pgstore::StageOptions& options) {
  // The first carrier that names the column decides, ahead of the declared type. No type at all
  // means that the column is hashed as sent.
  for (const pgstore::ColumnCarrier& carrier : options.Carriers) {
    if (carrier.Column != column.Name) continue;
    if (carrier.Envelope) return std::nullopt;
    return carrier.Type;
  }
  auto type = pgstore::postgresType(manifest.Name, column);
  if (!type) return std::nullopt;
  return std::string(*type);
}

std::string counted(std::int64_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

}  // namespace

// 2^53 + 1 rounds to 2^53, and casting back gives a different integer, so it has no exact double.
// The bound has to be tested before the cast, because converting 2^63 to int64 is undefined; -2^63
// passes both tests.
std::optional<double> ExactDouble(std::int64_t value) {
  const double real = static_cast<double>(value);  // the nearest, ties to even, as the store projects it
  // 2^63, which INT64_MAX and its neighbours round to, is beyond int64.
  if (real >= 0x1p63 || static_cast<std::int64_t>(real) != value) return std::nullopt;
  return real;
}

RestoreForms::RestoreForms(const protocol::TableManifest& manifest, const pgstore::StageOptions& options)
    : source_(protocol::NewTableHasher(manifest.Name, manifest.Columns)),
      restored_(protocol::NewTableHasher(manifest.Name, manifest.Columns)) {
  for (const protocol::Column& column : manifest.Columns) {
    const std::optional<std::string> type = stagedType(manifest, column, options);
    Form form = Form::AsSent;
    if (type == pgstore::kTypeJSONB) form = Form::Jsonb;
    if (type == pgstore::kTypeDouble) form = Form::Double;
    columns_.push_back({column.Name, form, 0});
  }
  for (const std::string& key : manifest.PrimaryKey) {
    std::size_t j = 0;
    while (j < columns_.size() && columns_[j].name != key) ++j;
    if (j == columns_.size()) {
      // One key column missing from the manifest's columns drops the whole key, so a failure shows
      // the full key or none, not a part that could fit several rows.
      keyColumns_.clear();
      break;
    }
    keyColumns_.push_back(j);
  }
}

// Counts are matched to columns by position. A jsonb text counts even if PostgreSQL's text of it
// turns out identical, so true means that the read may be needed, not that the digests will
// differ.
bool RestoreForms::AnyValueChangesForm(const sqlitesource::TableContent& content) const {
  for (std::size_t j = 0; j < columns_.size() && j < content.Columns.size(); ++j) {
    const sqlitesource::ColumnContent& counted = content.Columns[j];
    if (columns_[j].form == Form::Double && counted.Integers > 0) return true;
    if (columns_[j].form == Form::Jsonb && counted.Texts > 0) return true;
  }
  return false;
}

bool RestoreForms::AnyColumnChangesForm() const {
  for (const ColumnForm& column : columns_) {
    if (column.form != Form::AsSent) return true;
  }
  return false;
}

std::optional<Failure> RestoreForms::Add(const pgstore::TypedPage& page) {
  for (std::size_t i = 0; i < page.RowCount(); ++i) {
    ++rows_;
    const std::span<const pgstore::TypedValue> row = page.Row(i);
    // Checked before any value of the row is hashed, since the loop below indexes columns_ by the
    // row's positions.
    if (row.size() != columns_.size()) {
      Failure wrong = failure("row value count mismatch");
      wrong.Row = rows_;
      return wrong;
    }
    for (std::size_t j = 0; j < row.size(); ++j) {
      if (auto refused = addValue(columns_[j], page, row[j])) {
        refused->Column = columns_[j].name;
        refused->Row = rows_;
        refused->Key = keyOf(page, row);
        return refused;
      }
    }
  }
  return std::nullopt;
}

std::optional<Failure> RestoreForms::addValue(ColumnForm& column, const pgstore::TypedPage& page,
                                              const pgstore::TypedValue& value) {
  // An accepted value enters both hashers once, in the same order, so the sums can differ only by
  // form. A null, or another kind that its column does not convert, goes to both unchanged.
  pgstore::HashTypedValue(source_, page, value);
  if (column.form == Form::Double && value.kind() == pgstore::ValueKind::Integer) {
    return addAsReal(column, value.integer());
  }
  if (column.form == Form::Jsonb && value.kind() == pgstore::ValueKind::Text) return addAsJsonb(column, page.Bytes(value));
  pgstore::HashTypedValue(restored_, page, value);
  return std::nullopt;
}

std::optional<Failure> RestoreForms::addAsReal(ColumnForm& column, std::int64_t number) {
  const std::optional<double> real = ExactDouble(number);
  if (!real) return failure("integer " + std::to_string(number) + " is not exactly a double precision value");
  protocol::HashReal(restored_, std::bit_cast<std::uint64_t>(*real));
  // Counts every integer that converts: 5 comes back as the real 5.0, a new form although the
  // number is equal.
  ++column.changed;
  return std::nullopt;
}

std::optional<Failure> RestoreForms::addAsJsonb(ColumnForm& column, std::string_view document) {
  auto text = jsonb_.Of(document);
  if (!text) return failure(text.error().message());
  protocol::HashText(restored_, *text);
  // Unlike an integer, a document already spelled as PostgreSQL spells it is not counted.
  if (*text != document) ++column.changed;
  return std::nullopt;
}

std::string RestoreForms::keyOf(const pgstore::TypedPage& page, std::span<const pgstore::TypedValue> row) const {
  if (keyColumns_.empty()) return "";
  std::string names, values;
  for (const std::size_t j : keyColumns_) {
    names += (names.empty() ? "" : ", ") + DisplayName(columns_[j].name);
    values += (values.empty() ? "" : ", ") + shownValue(pgstore::ExchangeValue(page, row[j]));
  }
  return "(" + names + ")=(" + values + ")";
}

std::vector<std::string> RestoreForms::Differences() const {
  std::vector<std::string> differences;
  for (const ColumnForm& column : columns_) {
    if (column.changed == 0) continue;
    const std::string name = platform::Quote(column.name);
    if (column.form == Form::Jsonb) {
      differences.push_back("jsonb column " + name + ": " + counted(column.changed, "document", "documents") +
                            " in PostgreSQL's text, proven the same JSON value");
    } else {
      differences.push_back("double precision column " + name + ": " +
                            counted(column.changed, "integer as a real", "integers as reals") + ", proven exact");
    }
  }
  return differences;
}

RestoreProof::RestoreProof(const platform::Context& ctx, sqlitesource::Source& source,
                           const protocol::TableManifest& manifest, std::int64_t pageRows,
                           const pgstore::StageOptions& options, std::int64_t pageBytes)
    : ctx_(platform::WithCancel(ctx)),
      source_(source),
      manifest_(manifest),
      pageRows_(pageRows),
      pageBytes_(pageBytes),
      forms_(manifest, options) {}

RestoreProof::~RestoreProof() { stop(); }

void RestoreProof::Start() {
  // joinable() stays true after the thread has finished until it is joined, so a second Start
  // before that cannot feed the table into the hashers twice.
  if (forms_.AnyColumnChangesForm() && !reader_.joinable()) reader_ = std::jthread([this] { read(); });
}

void RestoreProof::stop() {
  // Cancelling comes before the join, which alone would wait until the rest of the table had been
  // read. A failure that the cancelled read leaves in refused_ is not reported.
  ctx_.second();
  if (reader_.joinable()) reader_.join();
}

void RestoreProof::read() {
  auto reader = source_.Pages(ctx_.first, manifest_, pageRows_, pageBytes_);
  if (!reader) {
    refused_ = failure(reader.error().message());
    return;
  }
  // An empty cursor asks for the first page, and an empty NextCursor marks the last.
  for (std::string cursor;;) {
    auto page = (*reader)->FetchTyped(cursor);
    if (!page) {
      refused_ = failure(page.error().message());
      return;
    }
    // A refusal ends the read with partial sums, which is why Of tests refused_ before either
    // digest.
    if ((refused_ = forms_.Add(*page))) return;
    if (page->NextCursor.empty()) return;
    cursor = std::move(page->NextCursor);
  }
}

std::expected<std::vector<std::string>, Failure> RestoreProof::Of(std::string_view restoreDigest,
                                                                    std::string_view contentDigest) {
  if (restoreDigest == contentDigest) {
    stop();
    return std::vector<std::string>{};
  }
  // Without a converting column both sums would be the same, so reading the table again could
  // explain nothing.
  if (!forms_.AnyColumnChangesForm()) {
    return std::unexpected(failure(platform::Sprintf(
        "restore digest %s differs from the content digest %s, and no column explains it: a value came back changed",
        {restoreDigest, contentDigest})));
  }
  if (reader_.joinable()) {
    // The join also makes the thread's writes to forms_ and refused_ visible here.
    reader_.join();
  } else {
    read();
  }
  if (refused_) return std::unexpected(std::move(*refused_));
  // The second reading must first reproduce the content digest; otherwise the converted sum would
  // describe other values than those the digest was taken from.
  if (forms_.SourceDigest() != contentDigest) {
    return std::unexpected(failure(platform::Sprintf("the table read again gives the content digest %s, not %s",
                                                     {forms_.SourceDigest(), contentDigest})));
  }
  if (forms_.RestoredDigest() != restoreDigest) {
    return std::unexpected(failure(platform::Sprintf(
        "restore digest %s differs from %s, the digest of PostgreSQL's forms of the source values: a value came "
        "back changed",
        {restoreDigest, forms_.RestoredDigest()})));
  }
  return forms_.Differences();
}

std::expected<std::vector<std::string>, Failure> ProveRestore(const platform::Context& ctx,
                                                              sqlitesource::Source& source,
                                                              const protocol::TableManifest& manifest,
                                                              std::string_view restoreDigest, std::int64_t pageRows,
                                                              const pgstore::StageOptions& options) {
  // Start is not called, so a read that proves necessary runs on the caller's thread, with the
  // default page size in bytes. The manifest must already carry its content digest.
  return RestoreProof(ctx, source, manifest, pageRows, options).Of(restoreDigest, manifest.ContentSHA256);
}

}  // namespace qarnstage
