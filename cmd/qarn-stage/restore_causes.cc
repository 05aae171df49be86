/*
 * Notes, while a table's pages pass by, which columns held a value that PostgreSQL may give back
 * in another form. The constructor picks the columns to watch by their mapped type, the Observe
 * overloads mark them, one for each page representation, and Reasons turns the marks into text.
 * Marks gather over pages, so Reasons belongs after the last one.
 */
#include "cmd/qarn-stage/restore_causes.h"

#include "internal/pgstore/mapping.h"
#include "internal/pgstore/types.h"
#include "internal/platform/text.h"

namespace qarnstage {

// The three vectors run parallel, one entry per manifest column, and the same index is looked up
// in each row. A column without a mapped type stays unwatched.
RestoreCauses::RestoreCauses(const protocol::TableManifest& manifest) {
  for (const protocol::Column& column : manifest.Columns) {
    const auto type = pgstore::postgresType(manifest.Name, column);
    Watch watch = Watch::None;
    if (type && *type == pgstore::kTypeJSONB) watch = Watch::Jsonb;
    if (type && *type == pgstore::kTypeDouble) watch = Watch::Double;
    names_.push_back(column.Name);
    watch_.push_back(watch);
    seen_.push_back(false);
  }
}

void RestoreCauses::Observe(const protocol::RowPage& page) {
  for (std::size_t j = 0; j < watch_.size(); ++j) {
    // One sighting settles a column, so later pages skip it.
    if (watch_[j] == Watch::None || seen_[j]) continue;
    const std::string_view wanted = watch_[j] == Watch::Jsonb ? "text" : "integer";
    for (const protocol::Row& row : page.Rows) {
      if (j < row.size() && row[j].Type == wanted) {
        seen_[j] = true;
        break;
      }
    }
  }
}

void RestoreCauses::Observe(const pgstore::TypedPage& page) {
  for (std::size_t j = 0; j < watch_.size(); ++j) {
    if (watch_[j] == Watch::None || seen_[j]) continue;
    const pgstore::ValueKind wanted = watch_[j] == Watch::Jsonb ? pgstore::ValueKind::Text : pgstore::ValueKind::Integer;
    for (std::size_t i = 0; i < page.RowCount(); ++i) {
      const auto row = page.Row(i);
      // A row too short to hold the column is passed over.
      if (j < row.size() && row[j].Kind == wanted) {
        seen_[j] = true;
        break;
      }
    }
  }
}

std::vector<std::string> RestoreCauses::Reasons() const {
  std::vector<std::string> reasons;
  for (std::size_t j = 0; j < watch_.size(); ++j) {
    if (!seen_[j]) continue;
    const std::string name = platform::Quote(names_[j]);
    if (watch_[j] == Watch::Jsonb) reasons.push_back("jsonb column " + name + " (PostgreSQL's document text)");
    if (watch_[j] == Watch::Double) {
      reasons.push_back("integers in double precision column " + name + " (restored as reals)");
    }
  }
  return reasons;
}

}  // namespace qarnstage
