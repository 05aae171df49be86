#include "internal/sqlitesource/source.h"

#include "internal/platform/format.h"
#include "internal/sqlitesource/catalog.h"
#include "internal/sqlitesource/connection.h"
#include "internal/sqlitesource/page_reader_state.h"

namespace sqlitesource {

Source::Source(std::shared_ptr<Connection> connectionShared) : connection(std::move(connectionShared)) {}
Source::~Source() = default;

platform::Result<std::unique_ptr<Source>> Source::Open(const std::string& path, const platform::Context& ctx) {
  QARN_ASSIGN_OR_RETURN(auto connection, Connection::Open(path, ctx));
  return std::unique_ptr<Source>(new Source(std::move(connection)));
}

platform::Result<Catalog> Source::ReadCatalog(const platform::Context& ctx, const std::vector<std::string>& only) {
  return BuildCatalog(*connection, ctx, only);
}

platform::Result<std::unique_ptr<PageReader>> Source::Pages(const platform::Context& ctx,
                                                            const protocol::TableManifest& table,
                                                            std::int64_t pageRows, std::int64_t pageBytes) {
  if (pageRows < 1) return platform::Fail(platform::Errorf("page rows must be at least 1, got %d", {pageRows}));
  if (pageBytes < 1) return platform::Fail(platform::Errorf("page bytes must be at least 1, got %d", {pageBytes}));
  auto [readerCtx, cancel] = platform::WithCancel(ctx);
  auto query = [&] {
    Connection::Hold hold(*connection, readerCtx);
    return PageQuery::Prepare(hold, table, pageRows, pageBytes);
  }();
  if (!query) return platform::Fail(platform::Errorf("read SQLite table %q: %w", {table.Name, query.error()}));
  auto state = std::make_unique<PageReader::State>(connection, table.Name, std::move(readerCtx), std::move(cancel),
                                                   std::move(*query));
  return std::unique_ptr<PageReader>(new PageReader(std::move(state)));
}

}  // namespace sqlitesource
