// Where the restore digest of a staged table may rightly differ from its
// content digest. PostgreSQL keeps its own text of a jsonb document, and an
// integer in a double precision column comes back as a real; every other
// value restores to a value that digests alike. A difference with neither
// cause is a changed value, and the table fails.
#pragma once

#include <string>
#include <vector>

#include "internal/pgstore/typed_page.h"
#include "internal/protocol/protocol.h"

namespace qarnstage {

class RestoreCauses {
 public:
  explicit RestoreCauses(const protocol::TableManifest& manifest);

  // Notes the values of one page as they pass to the staging.
  void Observe(const protocol::RowPage& page);
  void Observe(const pgstore::TypedPage& page);

  // One text per column whose values may have come back changed, in column
  // order: `jsonb column "x" (PostgreSQL's document text)`, `integers in
  // double precision column "y" (restored as reals)`.
  std::vector<std::string> Reasons() const;

 private:
  enum class Watch { None, Jsonb, Double };
  std::vector<std::string> names_;
  std::vector<Watch> watch_;
  std::vector<bool> seen_;
};

}  // namespace qarnstage
