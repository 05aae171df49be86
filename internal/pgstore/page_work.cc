#include "internal/pgstore/page_work.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <span>

namespace pgstore {
namespace {

// The number of row ranges a page of `rows` rows is encoded in.
std::size_t rangeCount(std::size_t rows, const PageWorkers& workers) {
  if (rows == 0) return 0;
  return std::clamp<std::size_t>(rows / kMinRowsPerRange, 1,
                                 std::min(kMostRanges, static_cast<std::size_t>(workers.threads())));
}

struct RowRange {
  std::size_t first;
  std::size_t last;
};

RowRange rowRange(std::size_t rows, std::size_t ranges, std::size_t range) {
  return {rows * range / ranges, rows * (range + 1) / ranges};
}

// A page smaller than one range is done sooner than another thread wakes.
PageWorkers& workersFor(std::size_t rows, PageWorkers& workers) {
  static PageWorkers callerAlone(1);
  return rows < kMinRowsPerRange ? callerAlone : workers;
}

// Encodes rows [first, last) of a range into `out`, the header before the
// first range and the trailer after the last; the range's first failure.
template <class Append>
std::optional<platform::Error> encodeRange(std::size_t range, std::size_t ranges, std::string& out, Append&& append) {
  out.clear();
  if (range == 0) pgclient::copyformat::PutHeader(out);
  auto appended = append(out);
  if (!appended) return std::move(appended).error();
  if (range + 1 == ranges) pgclient::copyformat::PutTrailer(out);
  return std::nullopt;
}

platform::Result<void> firstRangeError(std::vector<std::optional<platform::Error>>& errors) {
  for (std::optional<platform::Error>& error : errors) {
    if (error) return platform::Fail(std::move(*error));
  }
  return {};
}

void usePieces(PageStream& stream, std::size_t ranges) {
  stream.pieces.assign(stream.ranges.begin(), stream.ranges.begin() + static_cast<std::ptrdiff_t>(ranges));
}

// Whether a range's canonical bytes are ready for the digests.
enum class Canonical : int { Pending, Ready, Failed };

// Hashes the canonical bytes of every range into `hasher`, each once it is
// ready, in range order; false at a range whose values did not all hash.
bool hashRanges(protocol::Hasher& hasher, const std::vector<std::string>& canonical,
                std::span<std::atomic<Canonical>> states) {
  for (std::size_t range = 0; range < states.size(); ++range) {
    states[range].wait(Canonical::Pending, std::memory_order_acquire);
    if (states[range].load(std::memory_order_acquire) == Canonical::Failed) return false;
    hasher.Write(canonical[range]);
  }
  return true;
}

}  // namespace

// The values of an exchange page are parsed once for both digests: each row
// range writes their canonical bytes (what HashSQLiteValue writes) and then
// encodes its rows, while the page digest and the table digest hash the
// ranges' bytes in order as they become ready. The range tasks come first,
// so a digest task only ever waits for ranges already taken by other threads.
platform::Result<void> preparePage(const protocol::RowPage& page, std::int64_t firstOrdinal,
                                   const PageEncoder& encoder, const pgclient::UuidBytes& snapshot,
                                   protocol::Hasher& table, PageWorkers& workers, PageStream& stream) {
  const std::size_t rows = page.Rows.size();
  const std::size_t ranges = rangeCount(rows, workers);
  if (stream.ranges.size() < ranges) stream.ranges.resize(ranges);
  if (stream.canonical.size() < ranges) stream.canonical.resize(ranges);
  std::vector<std::atomic<Canonical>> states(ranges);
  std::vector<std::optional<platform::Error>> rangeErrors(ranges);
  std::optional<std::string> pageHash;
  const auto canonicalize = [&](std::size_t range, RowRange span) {
    std::string& out = stream.canonical[range];
    out.clear();
    for (const protocol::Row& row : std::span(page.Rows).subspan(span.first, span.last - span.first)) {
      for (const protocol::SQLiteValue& value : row) {
        if (!protocol::AppendSQLiteValue(out, value)) return Canonical::Failed;
      }
    }
    return Canonical::Ready;
  };
  workersFor(rows, workers).Run(ranges + 2, [&](std::size_t task) {
    if (task == ranges) {
      protocol::Hasher hasher = protocol::NewPageHasher(page);
      if (hashRanges(hasher, stream.canonical, states)) pageHash = protocol::SumHex(hasher);
      return;
    }
    if (task == ranges + 1) {
      // The table digest is not used after a failure: whatever it holds then does not matter.
      hashRanges(table, stream.canonical, states);
      return;
    }
    const RowRange span = rowRange(rows, ranges, task);
    const Canonical state = canonicalize(task, span);
    states[task].store(state, std::memory_order_release);
    states[task].notify_all();
    // A page whose digest cannot be computed fails as a whole.
    if (state == Canonical::Failed) return;
    rangeErrors[task] = encodeRange(task, ranges, stream.ranges[task], [&](std::string& out) {
      return encoder.AppendRows(std::span(page.Rows).subspan(span.first, span.last - span.first),
                                firstOrdinal + static_cast<std::int64_t>(span.first), snapshot, out);
    });
  });
  if (!pageHash || *pageHash != page.PageSHA256) return platform::Fail("row page hash mismatch");
  QARN_TRY(firstRangeError(rangeErrors));
  usePieces(stream, ranges);
  return {};
}

// A typed page needs no parsing: its page digest and table digest run as two
// tasks of their own beside the row ranges' encoding.
platform::Result<void> preparePage(const TypedPage& page, std::int64_t firstOrdinal, const PageEncoder& encoder,
                                   const pgclient::UuidBytes& snapshot, protocol::Hasher& table,
                                   PageWorkers& workers, PageStream& stream) {
  const std::size_t rows = page.RowCount();
  const std::size_t ranges = rangeCount(rows, workers);
  if (stream.ranges.size() < ranges) stream.ranges.resize(ranges);
  std::vector<std::optional<platform::Error>> rangeErrors(ranges);
  platform::Result<std::string> pageHash = std::string();
  workersFor(rows, workers).Run(2 + ranges, [&](std::size_t task) {
    if (task == 0) {
      pageHash = HashTypedPage(page);
      return;
    }
    if (task == 1) {
      for (const TypedValue& value : page.Values()) HashTypedValue(table, page, value);
      return;
    }
    const std::size_t range = task - 2;
    const RowRange span = rowRange(rows, ranges, range);
    rangeErrors[range] = encodeRange(range, ranges, stream.ranges[range], [&](std::string& out) {
      return encoder.AppendRows(page, span.first, span.last, firstOrdinal + static_cast<std::int64_t>(span.first),
                                snapshot, out);
    });
  });
  if (!pageHash || *pageHash != page.PageSHA256) return platform::Fail("row page hash mismatch");
  QARN_TRY(firstRangeError(rangeErrors));
  usePieces(stream, ranges);
  return {};
}

}  // namespace pgstore
