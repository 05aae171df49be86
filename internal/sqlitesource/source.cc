#include "internal/sqlitesource/source.h"

// The first commit carries the interface only; the reading follows.
namespace sqlitesource {

namespace {
platform::Error notYetBuilt() { return platform::Error("SQLite source: not built yet"); }
}  // namespace

struct PageReader::State {};
class Connection {};

Source::Source(std::shared_ptr<Connection> connectionShared) : connection(std::move(connectionShared)) {}
Source::~Source() = default;

platform::Result<std::unique_ptr<Source>> Source::Open(const std::string&) { return platform::Fail(notYetBuilt()); }

platform::Result<Catalog> Source::ReadCatalog(const platform::Context&, const std::vector<std::string>&) {
  return platform::Fail(notYetBuilt());
}

platform::Result<std::unique_ptr<PageReader>> Source::Pages(const platform::Context&, const protocol::TableManifest&,
                                                            std::int64_t) {
  return platform::Fail(notYetBuilt());
}

PageReader::PageReader(std::unique_ptr<State> stateOwned) : state(std::move(stateOwned)) {}
PageReader::~PageReader() = default;
platform::Result<protocol::RowPage> PageReader::Fetch(const std::string&) { return platform::Fail(notYetBuilt()); }
pgstore::PageSource PageReader::AsPageSource() {
  return [this](const std::string& cursor) { return Fetch(cursor); };
}
std::int64_t PageReader::RowsHandedOut() const { return 0; }

}  // namespace sqlitesource
