// The proof of a restore digest that differs from the content digest.
//
// Restoring a staged table gives back every value as it was sent except in
// two pairings, where it gives PostgreSQL's form: an integer in a double
// precision column comes back as a real, and a document in a jsonb column as
// PostgreSQL's text of it. A difference is sound only when each such real is
// exactly its integer and each such text is the same JSON value as its
// source, with nothing dropped. The proof computes, from the source values,
// the digest that PostgreSQL's forms of them must give and requires the
// restore digest to equal it; a value PostgreSQL cannot hold as it is fails
// the table, named by its column and row.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/qarn-stage/failure.h"
#include "cmd/qarn-stage/jsonb_text.h"
#include "internal/pgstore/staging.h"
#include "internal/platform/context.h"
#include "internal/protocol/hash.h"
#include "internal/protocol/protocol.h"
#include "internal/sqlitesource/source.h"

namespace qarnstage {

// The double precision value equal to `value`, if there is one: every integer
// of magnitude up to 2^53, beyond that only those with enough trailing zero
// bits (INT64_MIN is -2^63; INT64_MAX is none, it rounds to 2^63).
std::optional<double> ExactDouble(std::int64_t value);

// The digests of a table's values as they are and in PostgreSQL's forms, fed
// page by page in source order. Each column's form follows the type it was
// staged in: its carrier in `options`, else the type its declared type maps to.
class RestoreForms {
 public:
  explicit RestoreForms(const protocol::TableManifest& manifest, const pgstore::StageOptions& options = {});

  // Whether any column can give values back in another form.
  bool AnyColumnChangesForm() const;
  // Adds the values of the next page. Fails at the first value PostgreSQL
  // cannot hold as it is, with its column, its row (from 1, over all pages)
  // and the row's primary key values when the table declares a key.
  std::optional<Failure> Add(const protocol::RowPage& page);
  // The table digest of the values added, as they are / in PostgreSQL's forms.
  std::string SourceDigest() const { return protocol::SumHex(source_); }
  std::string RestoredDigest() const { return protocol::SumHex(restored_); }
  // One text per column whose values came back in another form, in column
  // order: `jsonb column "c": 2 documents in PostgreSQL's text, proven the
  // same JSON value`, `double precision column "d": 1 integer as a real,
  // proven exact`.
  std::vector<std::string> Differences() const;

 private:
  enum class Form { AsSent, Double, Jsonb };
  struct ColumnForm {
    std::string name;
    Form form = Form::AsSent;
    std::int64_t changed = 0;  // values whose form changed
  };

  std::optional<Failure> addValue(std::size_t column, const protocol::SQLiteValue& value);
  std::string keyOf(const protocol::Row& row) const;

  std::vector<ColumnForm> columns_;
  std::vector<std::size_t> keyColumns_;
  std::vector<std::string> keyNames_;
  protocol::Hasher source_;
  protocol::Hasher restored_;
  JsonbText jsonb_;
  std::int64_t rows_ = 0;
};

// Proves the restore digest of a table staged from `manifest` with `options`:
// equal to the content digest, or equal to what PostgreSQL's forms of the
// source values give, the table being read again from `source` (the snapshot
// it was staged from) in pages of `pageRows` rows and at most about
// `pageBytes` bytes (Source::Pages). Gives the differences
// (RestoreForms::Differences; none when the digests are equal), or the
// failure: a value PostgreSQL cannot hold as it is, a restore digest that
// the source values do not give, or the read's error.
std::expected<std::vector<std::string>, Failure> ProveRestore(const platform::Context& ctx,
                                                              sqlitesource::Source& source,
                                                              const protocol::TableManifest& manifest,
                                                              std::string_view restoreDigest, std::int64_t pageRows,
                                                              const pgstore::StageOptions& options = {},
                                                              std::int64_t pageBytes = sqlitesource::kDefaultPageBytes);

}  // namespace qarnstage
