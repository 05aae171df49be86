#include "internal/pgstore/page_work.h"

#include <algorithm>
#include <optional>
#include <span>

namespace pgstore {
namespace {

// What the page work needs of a page, for each of the two kinds of page.
platform::Result<std::string> pageDigest(const protocol::RowPage& page) { return protocol::HashPage(page); }
platform::Result<std::string> pageDigest(const TypedPage& page) { return HashTypedPage(page); }

platform::Result<void> appendRows(const PageEncoder& encoder, const protocol::RowPage& page, std::size_t first,
                                  std::size_t last, std::int64_t firstOrdinal, const pgclient::UuidBytes& snapshot,
                                  std::string& out) {
  return encoder.AppendRows(std::span(page.Rows).subspan(first, last - first), firstOrdinal, snapshot, out);
}

platform::Result<void> appendRows(const PageEncoder& encoder, const TypedPage& page, std::size_t first,
                                  std::size_t last, std::int64_t firstOrdinal, const pgclient::UuidBytes& snapshot,
                                  std::string& out) {
  return encoder.AppendRows(page, first, last, firstOrdinal, snapshot, out);
}

template <class Page>
platform::Result<void> prepare(const Page& page, std::int64_t firstOrdinal, const PageEncoder& encoder,
                               const pgclient::UuidBytes& snapshot, PageWorkers& workers, PageStream& stream) {
  const std::size_t rows = RowCount(page);
  const std::size_t ranges =
      rows == 0 ? 0
                : std::clamp<std::size_t>(rows / kMinRowsPerRange, 1,
                                          std::min(kMostRanges, static_cast<std::size_t>(workers.threads())));
  if (stream.ranges.size() < ranges) stream.ranges.resize(ranges);
  std::vector<std::optional<platform::Error>> rangeErrors(ranges);
  platform::Result<std::string> pageHash = std::string();
  // A page smaller than one range is done sooner than another thread wakes.
  static PageWorkers callerAlone(1);
  PageWorkers& shared = rows < kMinRowsPerRange ? callerAlone : workers;
  shared.Run(1 + ranges, [&](std::size_t task) {
    if (task == 0) {
      pageHash = pageDigest(page);
      return;
    }
    const std::size_t range = task - 1;
    const std::size_t first = rows * range / ranges;
    const std::size_t last = rows * (range + 1) / ranges;
    std::string& out = stream.ranges[range];
    out.clear();
    if (range == 0) pgclient::copyformat::PutHeader(out);
    auto appended = appendRows(encoder, page, first, last, firstOrdinal + static_cast<std::int64_t>(first), snapshot, out);
    if (!appended) rangeErrors[range] = std::move(appended).error();
    if (range + 1 == ranges) pgclient::copyformat::PutTrailer(out);
  });
  if (!pageHash || *pageHash != page.PageSHA256) return platform::Fail("row page hash mismatch");
  for (std::optional<platform::Error>& error : rangeErrors) {
    if (error) return platform::Fail(std::move(*error));
  }
  stream.pieces.assign(stream.ranges.begin(), stream.ranges.begin() + static_cast<std::ptrdiff_t>(ranges));
  return {};
}

}  // namespace

platform::Result<void> preparePage(const protocol::RowPage& page, std::int64_t firstOrdinal,
                                   const PageEncoder& encoder, const pgclient::UuidBytes& snapshot,
                                   PageWorkers& workers, PageStream& stream) {
  return prepare(page, firstOrdinal, encoder, snapshot, workers, stream);
}

platform::Result<void> preparePage(const TypedPage& page, std::int64_t firstOrdinal, const PageEncoder& encoder,
                                   const pgclient::UuidBytes& snapshot, PageWorkers& workers, PageStream& stream) {
  return prepare(page, firstOrdinal, encoder, snapshot, workers, stream);
}

void HashPageValues(const std::vector<protocol::Row>& rows, protocol::Hasher& table) {
  for (const protocol::Row& row : rows) {
    for (const protocol::SQLiteValue& value : row) {
      // The page digest held, so every value hashes.
      if (!protocol::HashSQLiteValue(table, value)) return;
    }
  }
}

void HashPageValues(const TypedPage& page, protocol::Hasher& table) {
  for (const TypedValue& value : page.Values()) HashTypedValue(table, page, value);
}

}  // namespace pgstore
