// The upstream side over a real SQLite file: a read-only database read inside
// one read transaction, its tables as manifests, their rows as pages of
// SQLite-typed values in source order, and their indexes as schema objects.
//
// Values come from each value's own storage kind, never from the declared
// type. Every read of a Source (the catalog and the pages of every table) sees
// the one snapshot that Open took, so a writer committing beside the read
// cannot make a manifest and its pages disagree.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/pgstore/staging.h"
#include "internal/pgstore/typed_page.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/protocol/protocol.h"
#include "internal/sqlitesource/table_details.h"

namespace sqlitesource {

inline constexpr std::int64_t kDefaultPageRows = 5000;
// A page ends with the row that brings what its values take in memory
// (TypedPage::MemoryBytes: 16 bytes a value, 8 a row, text and blob bytes) to
// this many bytes, however few rows it holds.
inline constexpr std::int64_t kDefaultPageBytes = std::int64_t{32} << 20;

// An object of the database that is not carried, and why.
struct Omission {
  std::string Name;
  std::string ObjectType;  // "table", "index", "view", "trigger"
  std::string Table;       // the table it belongs to; its own name for a table
  std::string Reason;
};

// What the values of one column are, counted in the catalog's pass over the
// rows: their storage kinds, the range of the integers, and the texts that
// PostgreSQL cannot hold (with a NUL byte, or not valid UTF-8).
struct ColumnContent {
  std::int64_t Nulls = 0;
  std::int64_t Integers = 0;
  std::int64_t Reals = 0;
  std::int64_t Texts = 0;
  std::int64_t Blobs = 0;
  std::int64_t SmallestInteger = 0;  // of the integers, when there are any
  std::int64_t LargestInteger = 0;
  std::int64_t UnfitTexts = 0;     // texts with a NUL byte or not valid UTF-8
  std::int64_t FirstUnfitRow = 0;  // the first one's position in source order, from 1; 0 when none
  std::string FirstUnfitKey;       // its row's key: "row id 7", or `a="x", b=1` without row id
  std::string FirstUnfitFault;     // "a NUL byte" or "bytes that are not UTF-8"
};

// The content of one table, a ColumnContent per manifest column in order.
struct TableContent {
  std::vector<ColumnContent> Columns;
};

// What the database holds: the tables carried (in name order) with their
// content (in the same order), their indexes as SchemaObjects with an
// IndexDescriptor (in table, then index name order), the tables that cannot
// be read, and everything not carried (each in name order).
struct Catalog {
  std::vector<protocol::TableManifest> Tables;
  std::vector<TableContent> Contents;
  std::vector<protocol::SchemaObject> Indexes;
  std::vector<Omission> Unreadable;  // tables whose rows this reader cannot put in order, with the reason
  std::vector<Omission> NotCarried;
};

// Whether ReadCatalog's pass over a table's rows also gives its content
// digest (Read), or leaves ContentSHA256 empty for Source::ContentDigest to
// give from a pass of its own (Later): the counting pass is then lighter, and
// the digest pass can run beside other work.
enum class ContentDigests { Read, Later };

class Connection;
class PageReader;

// A read-only SQLite database read inside one read transaction, on one or
// more connections that all hold the same snapshot. Thread-safe: reads from
// several threads (the catalog, several PageReaders) run at once on as many
// connections as there are and take turns on each, a page or a table's
// digest pass at a time. The connections and their transactions last until
// the Source and every PageReader it handed out are gone.
class Source {
 public:
  // "open SQLite database %q: %w" when the file cannot be opened read-only,
  // is not a regular file (a directory, a FIFO, a device: refused before it
  // is opened) or is not a database; never creates a file. A writer in
  // rollback-journal mode cannot commit while the Source is open; one in WAL
  // mode can, unseen. A WAL database on read-only media is read immutable
  // (see ReadsImmutable in connection.h). Waiting for a writer ends with `ctx`.
  // `readers` connections are opened on the one snapshot (see
  // Connection::OpenSeveral): fewer when writers keep committing meanwhile.
  static platform::Result<std::unique_ptr<Source>> Open(
      const std::string& path, const platform::Context& ctx = platform::Context::Background(), int readers = 1);
  ~Source();
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // Builds every manifest (RowCount and ContentSHA256 from one pass over the
  // rows, which also counts each column's content). A table without row id
  // whose key uses a collation this reader does not know is listed as
  // Unreadable; the others are read. `only` restricts it to the named tables
  // (matched as SQLite matches names, ignoring ASCII case) and their indexes
  // and triggers: "no table %q
  // in the SQLite database" for an unknown name, "SQLite %s %q is not
  // carried: %s" (kind, name, reason) for a view, virtual or shadow table.
  // Read failures: "read SQLite table %q: %w". The tables are read on every
  // connection at once; the failure is that of the first failing table.
  // With ContentDigests::Later, every ContentSHA256 is left empty.
  platform::Result<Catalog> ReadCatalog(const platform::Context& ctx, const std::vector<std::string>& only = {},
                                        ContentDigests digests = ContentDigests::Read);

  // The content digest of a table of the catalog (what ReadCatalog gives as
  // ContentSHA256 with ContentDigests::Read), from a pass over its rows on
  // the connection that the fewest readers read on, held for the whole pass.
  // Read failures: "read SQLite table %q: %w".
  platform::Result<std::string> ContentDigest(const platform::Context& ctx, const protocol::TableManifest& table);

  // What the schema of each named table says beyond its manifest
  // (table_details.h), in the order given. Read failures: "read the schema of
  // SQLite table %q: %w".
  platform::Result<std::vector<TableDetails>> ReadDetails(const platform::Context& ctx,
                                                          const std::vector<std::string>& tables);

  // ReadCatalog's errors for the names of `only`, found from the schema
  // alone without reading a row: whether every one is a carried table.
  platform::Result<void> CheckTables(const platform::Context& ctx, const std::vector<std::string>& only);

  // Every row of a table of the catalog, its columns in manifest order,
  // ordered by `orderBy` (BINARY collation), handed to `row` one at a time;
  // the first failure of `row` ends the read and is returned unchanged. Read
  // failures: "read SQLite table %q: %w".
  platform::Result<void> ReadOrdered(const platform::Context& ctx, const protocol::TableManifest& table,
                                     const std::vector<std::string>& orderBy,
                                     const std::function<platform::Result<void>(const protocol::Row&)>& row);

  // The pages of one table of the catalog: `pageRows` rows each, except
  // that a page ends early with the row that brings what its values take in
  // memory to `pageBytes` bytes (see kDefaultPageBytes; a row is never split:
  // a page holds one row at least).
  // "page rows must be at least 1, got %d" and "page bytes must be at least
  // 1, got %d" otherwise. `ctx` governs every read of the reader. Read
  // failures: "read SQLite table %q: %w".
  platform::Result<std::unique_ptr<PageReader>> Pages(const platform::Context& ctx,
                                                      const protocol::TableManifest& table,
                                                      std::int64_t pageRows = kDefaultPageRows,
                                                      std::int64_t pageBytes = kDefaultPageBytes);

  // The connections the source reads on.
  int Readers() const { return static_cast<int>(connections.size()); }

 private:
  explicit Source(std::vector<std::shared_ptr<Connection>> connections);
  // The connection that the fewest PageReaders read on.
  std::shared_ptr<Connection> leastBusy();

  const std::vector<std::shared_ptr<Connection>> connections;
  std::mutex choosing;
};

// The pages of one table, in source order. Reads the next page on its own
// thread while the caller works on the current one: one page ahead, never
// more (the first page is read on the caller's thread, so a table of one page
// starts no thread). Fetch is called from one thread at a time.
class PageReader {
 public:
  ~PageReader();
  PageReader(const PageReader&) = delete;
  PageReader& operator=(const PageReader&) = delete;

  // The page at `cursor` ("" first, then each page's NextCursor, which is ""
  // on the last page), with its PageSHA256. A cursor is the key position of
  // a page's last row; "malformed page cursor %q" for one that is none.
  platform::Result<protocol::RowPage> Fetch(const std::string& cursor);
  // The same page as it is read, values typed: what Fetch gives in exchange
  // form, without the text forms.
  platform::Result<pgstore::TypedPage> FetchTyped(const std::string& cursor);
  // For StageTable: a page source that calls Fetch, or FetchTyped (the
  // reader must outlive it).
  pgstore::PageSource AsPageSource();
  pgstore::TypedPageSource AsTypedPageSource();
  // Rows handed out by Fetch so far; thread-safe, for progress displays.
  std::int64_t RowsHandedOut() const;

 private:
  friend class Source;
  struct State;
  explicit PageReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state;
};

}  // namespace sqlitesource
