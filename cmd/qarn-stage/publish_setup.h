// What a publish finds before anything is staged: whether the bookkeeping can
// record it (the bootstrap script applied first when asked), the source
// file's SHA-256 for the record, and the tables unchanged since their last
// publish (the same manifest and content digest recorded, the table still
// there), which are skipped, unless a foreign key of theirs refers to a table
// that is published again (its replacement would drop the key).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cmd/qarn-stage/publication.h"
#include "cmd/qarn-stage/publish_plan.h"
#include "internal/pgstore/store.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/protocol/protocol.h"

namespace qarnstage {

struct PublishSetup {
  bool Record = false;           // the bookkeeping is there: the publish is recorded
  std::string NotRecorded;       // why it is not, when it is not
  std::string SourceFileSHA256;  // when recorded
  std::vector<SkippedTable> Skipped;
};

// The content digest of a table whose catalog pass left it empty.
using ContentDigestOf = std::function<platform::Result<std::string>(const protocol::TableManifest&)>;

// A table of `tables` with a recorded publish and no content digest yet gets
// its digest from `digestOf`, to be compared with the record's.
platform::Result<PublishSetup> PreparePublish(const platform::Context& ctx, pgstore::Store& store,
                                              const std::string& schema, const std::string& database,
                                              std::vector<protocol::TableManifest>& tables,
                                              const PublishPlan& plan, bool bootstrap,
                                              const ContentDigestOf& digestOf);

// The SHA-256 of a file's bytes, read in pieces.
platform::Result<std::string> FileSHA256(const std::string& path);

}  // namespace qarnstage
