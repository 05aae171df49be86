// Canonical, length-framed SHA-256 digests of values, pages and tables, byte
// for byte as the upstream system computes them.
//
// A table digest: NewTableHasher, then HashSQLiteValue for every value of every
// row in source and row order (across all pages), then SumHex. A page digest:
// HashPage. After an error a hasher holds a partial value and is not used again.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/sha256.h"
#include "internal/protocol/protocol.h"

namespace protocol {

// Constants of the exchange format.
inline constexpr std::string_view kTableDomainTag = "QARN-TABLE-V1";
inline constexpr std::string_view kPageDomainTag = "QARN-PAGE-V1";
inline constexpr std::uint8_t kKindNull = 0x00;
inline constexpr std::uint8_t kKindInteger = 0x01;
inline constexpr std::uint8_t kKindReal = 0x02;
inline constexpr std::uint8_t kKindText = 0x03;
inline constexpr std::uint8_t kKindBlob = 0x04;

using Hasher = platform::Sha256;

// The length as 8 bytes big-endian, then the bytes.
void writeFrame(Hasher& dst, std::string_view value);

// Writes the value's kind byte and payload. An unknown tag writes nothing and
// fails with "unsupported SQLite value type: <tag>"; a malformed integer, real
// or base64 text fails with the parser's own error.
platform::Result<void> HashSQLiteValue(Hasher& dst, const SQLiteValue& value);

// What HashSQLiteValue writes for a value of each kind, given the decoded
// content instead of its text: for writers that hold the value itself.
void HashNull(Hasher& dst);
void HashInteger(Hasher& dst, std::int64_t value);
void HashReal(Hasher& dst, std::uint64_t bits);
void HashText(Hasher& dst, std::string_view text);
void HashBlob(Hasher& dst, std::string_view bytes);

// A hasher holding the table header: the domain tag, the table name and the
// column names in CID order (equal CIDs keep their list order).
Hasher NewTableHasher(std::string_view table, const std::vector<Column>& columns);

// The page digest text, or the first value's hashing error.
platform::Result<std::string> HashPage(const RowPage& page);

// The page digest in pieces: NewPageHasher, then the bytes that
// AppendValueBytes gives for the page's rows, written in row order however
// the rows were split, then SumHex. The same digest as HashPage.
Hasher NewPageHasher(const RowPage& page);
// Appends to `out` the bytes that HashSQLiteValue writes for every value of
// `rows` in row order, or fails with the first value's error (`out` then
// holds a partial value).
platform::Result<void> AppendValueBytes(std::span<const Row> rows, std::string& out);

// Digest text of everything written so far; the hasher goes on.
std::string SumHex(const Hasher& dst);

}  // namespace protocol
