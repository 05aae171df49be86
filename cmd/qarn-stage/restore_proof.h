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
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/qarn-stage/failure.h"
#include "cmd/qarn-stage/jsonb_text.h"
#include "internal/pgstore/staging.h"
#include "internal/pgstore/typed_page.h"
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
  // Whether the counted values hold one that comes back in another form: an
  // integer in a double precision column, a text in a jsonb one.
  bool AnyValueChangesForm(const sqlitesource::TableContent& content) const;
  // Adds the values of the next page, read as they are (no text forms).
  // Fails at the first value PostgreSQL cannot hold as it is, with its
  // column, its row (from 1, over all pages) and the row's primary key values
  // when the table declares a key.
  std::optional<Failure> Add(const pgstore::TypedPage& page);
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

  std::optional<Failure> addValue(ColumnForm& column, const pgstore::TypedPage& page,
                                  const pgstore::TypedValue& value);
  // An integer of a double precision column, a text of a jsonb one: hashed as
  // PostgreSQL gives it back.
  std::optional<Failure> addAsReal(ColumnForm& column, std::int64_t number);
  std::optional<Failure> addAsJsonb(ColumnForm& column, std::string_view document);
  std::string keyOf(const pgstore::TypedPage& page, std::span<const pgstore::TypedValue> row) const;

  std::vector<ColumnForm> columns_;
  std::vector<std::size_t> keyColumns_;
  protocol::Hasher source_;
  protocol::Hasher restored_;
  JsonbText jsonb_;
  std::int64_t rows_ = 0;
};

// The proof of the restore digest of one table staged from `manifest` with
// `options`: the digest must equal the content digest, or equal what
// PostgreSQL's forms of the source values give, the table being read again
// from `source` (the snapshot it was staged from) in pages of `pageRows` rows
// and about `pageBytes` bytes at most (Source::Pages).
// The read may start early, on a thread of its own, while the staging reads
// its table back; it is stopped when it turns out not to be needed. One
// caller at a time; `source` outlives the proof.
class RestoreProof {
 public:
  RestoreProof(const platform::Context& ctx, sqlitesource::Source& source, const protocol::TableManifest& manifest,
               std::int64_t pageRows, const pgstore::StageOptions& options = {},
               std::int64_t pageBytes = sqlitesource::kDefaultPageBytes);
  ~RestoreProof();  // stops a read still running and waits for it
  RestoreProof(const RestoreProof&) = delete;
  RestoreProof& operator=(const RestoreProof&) = delete;

  // Starts reading the table again, when a column can change form and no
  // read has started yet.
  void Start();
  // Whether the counted values make the read worth starting before the
  // restore digest is known (RestoreForms::AnyValueChangesForm).
  bool WorthStarting(const sqlitesource::TableContent& content) const { return forms_.AnyValueChangesForm(content); }
  // The differences (RestoreForms::Differences; none when the restore digest
  // equals the content digest), or the failure: a value PostgreSQL cannot
  // hold as it is, a restore digest that the source values do not give, or
  // the read's error. Waits for the read started, or reads now. Called once.
  std::expected<std::vector<std::string>, Failure> Of(std::string_view restoreDigest, std::string_view contentDigest);

 private:
  void read();
  void stop();

  std::pair<platform::Context, platform::CancelFunc> ctx_;
  sqlitesource::Source& source_;
  protocol::TableManifest manifest_;
  std::int64_t pageRows_;
  std::int64_t pageBytes_;
  RestoreForms forms_;
  std::optional<Failure> refused_;  // what the read ended with, if not the whole table
  std::jthread reader_;
};

// RestoreProof(ctx, source, manifest, pageRows, options).Of(restoreDigest).
std::expected<std::vector<std::string>, Failure> ProveRestore(const platform::Context& ctx,
                                                              sqlitesource::Source& source,
                                                              const protocol::TableManifest& manifest,
                                                              std::string_view restoreDigest, std::int64_t pageRows,
                                                              const pgstore::StageOptions& options = {});

}  // namespace qarnstage
