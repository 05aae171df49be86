// The work on one page of a staging before anything of it is copied, shared
// out among the staging's threads: the page's COPY bytes are encoded in row
// ranges that are sent in order, and the page digest runs as a stream of its
// own, which for an exchange page hashes the value bytes that the ranges'
// tasks write as well. The result is the same as doing it all in one pass:
// the same digest, the same bytes, the first failure in row order. The page's values go into
// the table digest apart from it, once the page has been checked: a page whose
// digest held has only values that hash.
#pragma once

#include <cstddef>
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

// Row ranges of one page encoded at once: with four, a range's task ends
// about when the page digest's stream does, and six measured no faster.
inline constexpr std::size_t kMostRanges = 4;
// A row range smaller than this is not worth a thread of its own.
inline constexpr std::size_t kMinRowsPerRange = 1000;

// The number of rows of a page of either kind.
inline std::size_t RowCount(const protocol::RowPage& page) { return page.Rows.size(); }
inline std::size_t RowCount(const TypedPage& page) { return page.RowCount(); }

// The COPY stream of one page: `pieces`, sent in order, are the whole stream
// (header, rows, trailer); they point into `ranges`, whose buffers keep their
// capacity from page to page.
struct PageStream {
  std::vector<std::string> ranges;
  std::vector<std::string_view> pieces;
  // The page digest's bytes of each range of an exchange page's values.
  std::vector<std::string> digestRanges;
};

// Checks the page's digest and encodes its rows, the first with ordinal
// `firstOrdinal`, into `stream`. Fails with "row page hash mismatch" when the
// page digest cannot be computed or differs from PageSHA256, else with the
// first row's failure in row order. A page without rows leaves `pieces` empty.
platform::Result<void> preparePage(const protocol::RowPage& page, std::int64_t firstOrdinal,
                                   const PageEncoder& encoder, const pgclient::UuidBytes& snapshot,
                                   PageWorkers& workers, PageStream& stream);
// As above, for a page of typed values.
platform::Result<void> preparePage(const TypedPage& page, std::int64_t firstOrdinal, const PageEncoder& encoder,
                                   const pgclient::UuidBytes& snapshot, PageWorkers& workers, PageStream& stream);

// Feeds the values of rows that preparePage accepted, in row order, into the
// table digest `table`.
void HashPageValues(const std::vector<protocol::Row>& rows, protocol::Hasher& table);
void HashPageValues(const TypedPage& page, protocol::Hasher& table);

}  // namespace pgstore
