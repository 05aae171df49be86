#include "internal/protocol/hash.h"

#include <algorithm>
#include <array>
#include <bit>

#include "internal/platform/base64.h"
#include "internal/platform/numbers.h"

namespace protocol {
namespace {

void writeUint64(Hasher& dst, std::uint64_t value) {
  if constexpr (std::endian::native == std::endian::little) value = std::byteswap(value);
  dst.Write(std::string_view(reinterpret_cast<const char*>(&value), sizeof value));
}

}  // namespace

void writeFrame(Hasher& dst, std::string_view value) {
  writeUint64(dst, value.size());
  dst.Write(value);
}

void HashNull(Hasher& dst) { dst.WriteByte(kKindNull); }

void HashInteger(Hasher& dst, std::int64_t value) {
  dst.WriteByte(kKindInteger);
  writeUint64(dst, static_cast<std::uint64_t>(value));
}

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

// The kind byte goes in before the text is parsed: after a parse error the
// hasher holds a partial value.
platform::Result<void> HashSQLiteValue(Hasher& dst, const SQLiteValue& value) {
  const std::string_view type = value.Type;
  if (type == "null") {
    HashNull(dst);
  } else if (type == "integer") {
    dst.WriteByte(kKindInteger);
    QARN_ASSIGN_OR_RETURN(const std::int64_t number, platform::ParseInt(value.Value));
    writeUint64(dst, static_cast<std::uint64_t>(number));
  } else if (type == "real") {
    dst.WriteByte(kKindReal);
    QARN_ASSIGN_OR_RETURN(const std::uint64_t bits, platform::ParseHexUint64(value.Value));
    writeUint64(dst, bits);
  } else if (type == "text") {
    HashText(dst, value.Value);
  } else if (type == "blob") {
    dst.WriteByte(kKindBlob);
    QARN_ASSIGN_OR_RETURN(const std::size_t size, platform::DecodedBase64Size(value.Value));
    writeUint64(dst, size);
    platform::DecodeCheckedBase64(value.Value, [&](std::string_view bytes) { dst.Write(bytes); });
  } else {
    return platform::Fail("unsupported SQLite value type: " + value.Type);
  }
  return {};
}

Hasher NewTableHasher(std::string_view table, const std::vector<Column>& columns) {
  Hasher hasher;
  writeFrame(hasher, kTableDomainTag);
  writeFrame(hasher, table);
  std::vector<const Column*> sorted;
  sorted.reserve(columns.size());
  for (const Column& column : columns) sorted.push_back(&column);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Column* a, const Column* b) { return a->CID < b->CID; });
  for (const Column* column : sorted) writeFrame(hasher, column->Name);
  return hasher;
}

platform::Result<std::string> HashPage(const RowPage& page) {
  Hasher hasher;
  writeFrame(hasher, kPageDomainTag);
  writeFrame(hasher, page.Table);
  for (const std::string& name : page.Columns) writeFrame(hasher, name);
  for (const Row& row : page.Rows) {
    for (const SQLiteValue& value : row) QARN_TRY(HashSQLiteValue(hasher, value));
  }
  return SumHex(hasher);
}

std::string SumHex(const Hasher& dst) { return platform::DigestHex(dst.Sum()); }

}  // namespace protocol
