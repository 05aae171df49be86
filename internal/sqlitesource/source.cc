/*
 * Spreads the reading of one SQLite database over several connections. Checks and table details
 * use the first connection, the catalog is given all of them, and digests and page readers take
 * the one that leastBusy picks. The load is read off the shared_ptr counts, so long work must keep
 * its own shared_ptr to be counted. The list of connections must not be empty, as both front and
 * leastBusy rely on a first element.
 */
#include "internal/sqlitesource/source.h"

#include <algorithm>

#include "internal/platform/format.h"
#include "internal/sqlitesource/catalog.h"
#include "internal/sqlitesource/connection.h"
#include "internal/sqlitesource/table_pass.h"
#include "internal/sqlitesource/page_reader_state.h"

namespace sqlitesource {

Source::Source(std::vector<std::shared_ptr<Connection>> connectionsShared)
    : connections(std::move(connectionsShared)) {}
Source::~Source() = default;

platform::Result<std::unique_ptr<Source>> Source::Open(const std::string& path, const platform::Context& ctx,
                                                       int readers) {
  QARN_ASSIGN_OR_RETURN(auto connections, Connection::OpenSeveral(path, readers, ctx));
  return std::unique_ptr<Source>(new Source(std::move(connections)));
}

platform::Result<void> Source::CheckTables(const platform::Context& ctx, const std::vector<std::string>& only) {
  return CheckSelection(*connections.front(), ctx, only);
}

platform::Result<Catalog> Source::ReadCatalog(const platform::Context& ctx, const std::vector<std::string>& only,
                                              ContentDigests digests) {
  return BuildCatalog(connections, ctx, only, digests);
}

platform::Result<std::string> Source::ContentDigest(const platform::Context& ctx,
                                                    const protocol::TableManifest& table) {
  if (auto err = ctx.err()) return platform::Fail(*err);
  // Held while the pass runs, so that readers started meanwhile choose another.
  const std::shared_ptr<Connection> connection = leastBusy();
  Connection::Hold hold(*connection, ctx);
  return DigestRows(hold, table);
}

// The list itself accounts for one holder of each connection. With counts 2, 1, 1 the second is
// chosen, as the first of equals wins. The result is copied before the lock is released, so the
// next caller already sees the raised count.
std::shared_ptr<Connection> Source::leastBusy() {
  // Every PageReader holds its connection: the count of holders tells.
  std::lock_guard held(choosing);
  return *std::ranges::min_element(connections, {}, [](const auto& c) { return c.use_count(); });
}

platform::Result<std::vector<TableDetails>> Source::ReadDetails(const platform::Context& ctx,
                                                                const std::vector<std::string>& tables) {
  std::vector<TableDetails> details;
  for (const std::string& table : tables) {
    // The first table that fails ends the call, and the details read so far are dropped.
    QARN_ASSIGN_OR_RETURN(auto read, ReadTableDetails(*connections.front(), ctx, table));
    details.push_back(std::move(read));
  }
  return details;
}

platform::Result<std::unique_ptr<PageReader>> Source::Pages(const platform::Context& ctx,
                                                            const protocol::TableManifest& table,
                                                            std::int64_t pageRows, std::int64_t pageBytes) {
  if (pageRows < 1) return platform::Fail(platform::Errorf("page rows must be at least 1, got %d", {pageRows}));
  if (pageBytes < 1) return platform::Fail(platform::Errorf("page bytes must be at least 1, got %d", {pageBytes}));
  // The reader gets a context of its own, so destroying it stops its reads without cancelling the
  // caller's ctx.
  auto [readerCtx, cancel] = platform::WithCancel(ctx);
  std::shared_ptr<Connection> connection = leastBusy();
  // The hold ends with the lambda; the reader takes a new one for each page.
  auto query = [&] {
    Connection::Hold hold(*connection, readerCtx);
    return PageQuery::Prepare(hold, table, pageRows, pageBytes);
  }();
  if (!query) return platform::Fail(platform::Errorf("read SQLite table %q: %w", {table.Name, query.error()}));
  // The state takes over the shared_ptr and so keeps this connection counted as busy for as long
  // as the reader lives.
  auto state = std::make_unique<PageReader::State>(std::move(connection), table.Name, std::move(readerCtx), std::move(cancel),
                                                   std::move(*query));
  return std::unique_ptr<PageReader>(new PageReader(std::move(state)));
}

}  // namespace sqlitesource
