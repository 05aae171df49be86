// The work on one page of a staging before anything of it is copied, shared
// out among the staging's threads: the page digest and the table digest run
// as two streams of their own, and the page's COPY bytes are encoded in row
// ranges that are sent in order. The result is the same as doing it all in
// one pass: the same digests, the same bytes, the first failure in row order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pgclient/copy.h"
#include "internal/pgstore/page_encoder.h"
#include "internal/pgstore/page_workers.h"
#include "internal/pgstore/typed_page.h"
#include "internal/platform/error.h"
#include "internal/protocol/hash.h"
#include "internal/protocol/protocol.h"

namespace pgstore {

// Row ranges of one page encoded at once: the two digests, a task each, take
// the longest, so more ranges shorten nothing.
inline constexpr std::size_t kMostRanges = 4;
// A row range smaller than this is not worth a thread of its own.
inline constexpr std::size_t kMinRowsPerRange = 1000;

// The COPY stream of one page: `pieces`, sent in order, are the whole stream
// (header, rows, trailer); they point into `ranges`, whose buffers keep their
// capacity from page to page.
struct PageStream {
  std::vector<std::string> ranges;
  std::vector<std::string_view> pieces;
};

// Checks the page's digest, feeds its values into `table` and encodes its
// rows, the first with ordinal `firstOrdinal`, into `stream`. Fails with "row
// page hash mismatch" when the page digest cannot be computed or differs from
// PageSHA256, else with the first row's failure in row order. `table` is not
// to be used after a failure. A page without rows leaves `pieces` empty.
platform::Result<void> preparePage(const protocol::RowPage& page, std::int64_t firstOrdinal,
                                   const PageEncoder& encoder, const pgclient::UuidBytes& snapshot,
                                   protocol::Hasher& table, PageWorkers& workers, PageStream& stream);
// As above, for a page of typed values.
platform::Result<void> preparePage(const TypedPage& page, std::int64_t firstOrdinal, const PageEncoder& encoder,
                                   const pgclient::UuidBytes& snapshot, protocol::Hasher& table,
                                   PageWorkers& workers, PageStream& stream);

}  // namespace pgstore
