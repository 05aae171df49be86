/*
 * Feeds typed values, table headers and pages into a SHA-256 hasher in one canonical form: a kind
 * byte, then nothing for null, 8 bytes for a number, or a length and content. The encoding of an
 * SQLiteValue is written once, as a template over a sink, so OneHasher (straight into a digest)
 * and Appender (kept in a string) receive the same bytes. The header has to go in first, then the
 * values in row order, and SumHex comes last.
 */
#include "internal/protocol/hash.h"

#include <algorithm>
#include <array>
#include <bit>
#include <span>

#include "internal/platform/base64.h"
#include "internal/platform/numbers.h"

namespace protocol {
namespace {

// Where a value's canonical bytes go.
struct OneHasher {
  // Borrowed: the sink must not outlive the hasher.
  Hasher& dst;
  void byte(std::uint8_t b) { dst.WriteByte(b); }
  void bytes(std::string_view piece) { dst.Write(piece); }
};

template <class Sink>
void putUint64(Sink& sink, std::uint64_t value) {
  // Swapped on little-endian hosts so that the bytes in memory are big-endian: 258 goes out as 00
  // 00 00 00 00 00 01 02.
  if constexpr (std::endian::native == std::endian::little) value = std::byteswap(value);
  sink.bytes(std::string_view(reinterpret_cast<const char*>(&value), sizeof value));
}

void writeUint64(Hasher& dst, std::uint64_t value) {
  OneHasher sink{dst};
  putUint64(sink, value);
}

}  // namespace

// The length in front keeps neighbouring fields apart: "ab", "c" and "a", "bc" would otherwise
// feed the same bytes.
void writeFrame(Hasher& dst, std::string_view value) {
  writeUint64(dst, value.size());
  dst.Write(value);
}

void HashNull(Hasher& dst) { dst.WriteByte(kKindNull); }

void HashInteger(Hasher& dst, std::int64_t value) {
  dst.WriteByte(kKindInteger);
  // The cast keeps the two's complement bits, so -1 is written as eight FF bytes.
  writeUint64(dst, static_cast<std::uint64_t>(value));
}

// Takes the bit pattern, not a double, so 0.0 and -0.0 give different digests.
void HashReal(Hasher& dst, std::uint64_t bits) {
  dst.WriteByte(kKindReal);
  writeUint64(dst, bits);
}

void HashText(Hasher& dst, std::string_view text) {
  dst.WriteByte(kKindText);
  writeFrame(dst, text);
}

void HashBlob(Hasher& dst, std::string_view bytes) {
  dst.WriteByte(kKindBlob);
  writeFrame(dst, bytes);
}

namespace {

// The kind byte goes in before the text is parsed: after a parse error the
// sink holds a partial value.
template <class Sink>
platform::Result<void> putSQLiteValue(Sink& sink, const SQLiteValue& value) {
  const std::string_view type = value.Type;
  if (type == "null") {
    sink.byte(kKindNull);
  } else if (type == "integer") {
    sink.byte(kKindInteger);
    QARN_ASSIGN_OR_RETURN(const std::int64_t number, platform::ParseInt(value.Value));
    putUint64(sink, static_cast<std::uint64_t>(number));
  } else if (type == "real") {
    sink.byte(kKindReal);
    QARN_ASSIGN_OR_RETURN(const std::uint64_t bits, platform::ParseHexUint64(value.Value));
    putUint64(sink, bits);
  } else if (type == "text") {
    sink.byte(kKindText);
    putUint64(sink, value.Value.size());
    sink.bytes(value.Value);
  } else if (type == "blob") {
    sink.byte(kKindBlob);
    // The length goes before the content, so the decoded size is worked out first, and a failure
    // here returns before any content is written.
    QARN_ASSIGN_OR_RETURN(const std::size_t size, platform::DecodedBase64Size(value.Value));
    putUint64(sink, size);
    platform::DecodeCheckedBase64(value.Value, [&](std::string_view bytes) { sink.bytes(bytes); });
  } else {
    return platform::Fail("unsupported SQLite value type: " + value.Type);
  }
  return {};
}

// Where a value's canonical bytes go when they are kept.
struct Appender {
  std::string& out;
  void byte(std::uint8_t b) { out.push_back(static_cast<char>(b)); }
  void bytes(std::string_view piece) { out.append(piece); }
};

template <class Sink>
platform::Result<void> putRows(std::span<const Row> rows, Sink& sink) {
  for (const Row& row : rows) {
    // Nothing marks the end of a value or row, so the outputs of consecutive slices of the rows
    // join into the same bytes as one run.
    for (const SQLiteValue& value : row) QARN_TRY(putSQLiteValue(sink, value));
  }
  return {};
}

}  // namespace

platform::Result<void> HashSQLiteValue(Hasher& dst, const SQLiteValue& value) {
  OneHasher sink{dst};
  return putSQLiteValue(sink, value);
}

Hasher NewTableHasher(std::string_view table, const std::vector<Column>& columns) {
  Hasher hasher;
  writeFrame(hasher, kTableDomainTag);
  writeFrame(hasher, table);
  // Sorting pointers leaves the caller's list in its order and copies no columns.
  std::vector<const Column*> sorted;
  sorted.reserve(columns.size());
  for (const Column& column : columns) sorted.push_back(&column);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Column* a, const Column* b) { return a->CID < b->CID; });
  for (const Column* column : sorted) writeFrame(hasher, column->Name);
  return hasher;
}

// Column names go in as the page lists them; unlike NewTableHasher, nothing is sorted.
Hasher NewPageHasher(const RowPage& page) {
  Hasher hasher;
  writeFrame(hasher, kPageDomainTag);
  writeFrame(hasher, page.Table);
  for (const std::string& name : page.Columns) writeFrame(hasher, name);
  return hasher;
}

platform::Result<void> AppendValueBytes(std::span<const Row> rows, std::string& out) {
  Appender sink{out};
  return putRows(rows, sink);
}

platform::Result<std::string> HashPage(const RowPage& page) {
  Hasher pageHasher = NewPageHasher(page);
  OneHasher sink{pageHasher};
  // On an error the partly fed hasher is local and is dropped with the return.
  QARN_TRY(putRows(std::span(page.Rows), sink));
  return SumHex(pageHasher);
}

std::string SumHex(const Hasher& dst) { return platform::DigestHex(dst.Sum()); }

}  // namespace protocol
