#include "internal/pgstore/page_work.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <thread>

namespace pgstore {
namespace {

// Row range `range` of `ranges` of a page of `rows` rows: [first, last).
struct RowRange {
  std::size_t first;
  std::size_t last;
};
RowRange rowRange(std::size_t rows, std::size_t range, std::size_t ranges) {
  return {rows * range / ranges, rows * (range + 1) / ranges};
}

// The digest of an exchange page worked out beside its encoding. Shared
// out, the value bytes of each row range are written by the first thread to
// claim the range (the range's encoding task, or the digest task if it gets
// there first) and hashed in row order by the digest task. A claimed range is
// being written by a running thread, so the digest task never waits for a
// task not yet taken. Not shared out, the digest task hashes the values as
// it parses them.
class RangedPageDigest {
 public:
  RangedPageDigest(const protocol::RowPage& page, std::size_t ranges, bool shared, std::vector<std::string>& bytes)
      : page_(page),
        ranges_(shared ? ranges : 0),
        bytes_(bytes),
        states_(std::make_unique<std::atomic<int>[]>(ranges_)) {
    if (bytes_.size() < ranges_) bytes_.resize(ranges_);
  }

  // Writes the value bytes of `range` unless a thread has claimed them.
  void Offer(std::size_t range) {
    if (range >= ranges_) return;
    int open = kOpen;
    if (states_[range].compare_exchange_strong(open, kClaimed)) write(range);
  }

  // The page digest; none when a value of the page cannot be hashed.
  std::optional<std::string> Digest() {
    if (ranges_ == 0) {
      platform::Result<std::string> digest = protocol::HashPage(page_);
      return digest ? std::optional(std::move(*digest)) : std::nullopt;
    }
    protocol::Hasher hasher = protocol::NewPageHasher(page_);
    for (std::size_t range = 0; range < ranges_; ++range) {
      Offer(range);
      int state;
      while ((state = states_[range].load(std::memory_order_acquire)) == kClaimed) std::this_thread::yield();
      if (state == kFailed) return std::nullopt;
      hasher.Write(bytes_[range]);
    }
    return protocol::SumHex(hasher);
  }

 private:
  enum : int { kOpen, kClaimed, kWritten, kFailed };

  void write(std::size_t range) {
    const auto [first, last] = rowRange(page_.Rows.size(), range, ranges_);
    std::string& out = bytes_[range];
    out.clear();
    const bool written = protocol::AppendValueBytes(std::span(page_.Rows).subspan(first, last - first), out).has_value();
    states_[range].store(written ? kWritten : kFailed, std::memory_order_release);
  }

  const protocol::RowPage& page_;
  const std::size_t ranges_;
  std::vector<std::string>& bytes_;
  std::unique_ptr<std::atomic<int>[]> states_;
};

// The digest of a typed page: one stream of values that need no parsing, so
// nothing of it is shared out.
class TypedPageDigest {
 public:
  explicit TypedPageDigest(const TypedPage& page) : page_(page) {}
  void Offer(std::size_t) {}
  std::optional<std::string> Digest() { return HashTypedPage(page_); }

 private:
  const TypedPage& page_;
};

RangedPageDigest pageDigest(const protocol::RowPage& page, std::size_t ranges, bool shared, PageStream& stream) {
  return RangedPageDigest(page, ranges, shared, stream.digestRanges);
}
TypedPageDigest pageDigest(const TypedPage& page, std::size_t, bool, PageStream&) { return TypedPageDigest(page); }

platform::Result<void> appendRows(const PageEncoder& encoder, const protocol::RowPage& page, RowRange range,
                                  std::int64_t firstOrdinal, const pgclient::UuidBytes& snapshot, std::string& out) {
  return encoder.AppendRows(std::span(page.Rows).subspan(range.first, range.last - range.first), firstOrdinal,
                            snapshot, out);
}

platform::Result<void> appendRows(const PageEncoder& encoder, const TypedPage& page, RowRange range,
                                  std::int64_t firstOrdinal, const pgclient::UuidBytes& snapshot, std::string& out) {
  return encoder.AppendRows(page, range.first, range.last, firstOrdinal, snapshot, out);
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
  // A page smaller than one range is done sooner than another thread wakes.
  static PageWorkers callerAlone(1);
  PageWorkers& shared = rows < kMinRowsPerRange ? callerAlone : workers;
  // Writing the value bytes apart and hashing them afterwards costs more
  // than hashing them as they are parsed: worth it only with threads to
  // spare, where the digest task would be the last to end.
  const bool shareDigest = shared.threads() > static_cast<int>(ranges) + 1;
  auto digest = pageDigest(page, ranges, shareDigest, stream);
  std::optional<std::string> pageHash;
  shared.Run(1 + ranges, [&](std::size_t task) {
    if (task == 0) {
      pageHash = digest.Digest();
      return;
    }
    // The ranges are taken from the last, as the digest task hashes them
    // from the first: it finds the value bytes of the later ranges written.
    const std::size_t range = ranges - task;
    digest.Offer(range);
    const RowRange bounds = rowRange(rows, range, ranges);
    std::string& out = stream.ranges[range];
    out.clear();
    if (range == 0) pgclient::copyformat::PutHeader(out);
    auto appended = appendRows(encoder, page, bounds, firstOrdinal + static_cast<std::int64_t>(bounds.first),
                               snapshot, out);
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
