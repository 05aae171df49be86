// A page of typed source values: the in-process form of a RowPage for a page
// source that holds the values themselves (the loader's SQLite source). Each
// value keeps its storage kind and its content as it is: integers and reals
// as numbers, text and blob bytes in one buffer of the page. The digests and
// the COPY encoder read them as they are, with no text form in between and
// no allocation per value; the exchange form of the page (ExchangePage)
// digests byte for byte alike.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/protocol/hash.h"
#include "internal/protocol/protocol.h"

namespace pgstore {

// The five storage kinds of a source value.
enum class ValueKind : std::uint8_t { Null, Integer, Real, Text, Blob };

// One value of a TypedPage, 16 bytes. Text and blob bytes live in the page's
// buffer. The kind and the size share a word that is written whole: a
// bit-field written on its own reads its word first, and a read of memory
// fresh from the system maps it only to fault again on the write.
struct TypedValue {
  // An integer in two's complement; a real's IEEE-754 bit pattern; for a text
  // or a blob, where its bytes begin in the page's buffer.
  std::uint64_t Number = 0;
  // The kind in the top 8 bits; below them, for a text or a blob, how many bytes.
  std::uint64_t KindAndSize = 0;

  static constexpr TypedValue Of(ValueKind kind, std::uint64_t number, std::uint64_t size = 0) {
    return {number, std::uint64_t{static_cast<std::uint8_t>(kind)} << 56 | size};
  }
  ValueKind kind() const { return static_cast<ValueKind>(KindAndSize >> 56); }
  std::uint64_t size() const { return KindAndSize & ((std::uint64_t{1} << 56) - 1); }
  std::int64_t integer() const { return static_cast<std::int64_t>(Number); }
  double real() const { return std::bit_cast<double>(Number); }
};
static_assert(sizeof(TypedValue) == 16);

class TypedPage {
 public:
  // What a page's rows live in.
  struct Buffers {
    std::vector<TypedValue> values;
    std::vector<std::size_t> rowEnds;  // the index after each row's last value
    std::string bytes;                 // the text and blob bytes
  };

  TypedPage() = default;
  TypedPage(const TypedPage&) = default;
  TypedPage(TypedPage&&) noexcept = default;
  TypedPage& operator=(const TypedPage&) = default;
  TypedPage& operator=(TypedPage&&) noexcept = default;
  // Large buffers are kept for the pages filled next (see Reserve).
  ~TypedPage();

  std::string Table;
  std::vector<std::string> Columns;
  std::string NextCursor;  // "" on the last page
  std::string PageSHA256;  // HashTypedPage of the page

  // Values are added in row order; EndRow closes the row they belong to.
  void AddNull() { rows_.values.push_back({}); }
  void AddInteger(std::int64_t value) { addNumber(ValueKind::Integer, static_cast<std::uint64_t>(value)); }
  void AddReal(double value) { addNumber(ValueKind::Real, std::bit_cast<std::uint64_t>(value)); }
  void AddText(std::string_view text) { addBytes(ValueKind::Text, text); }
  void AddBlob(std::string_view bytes) { addBytes(ValueKind::Blob, bytes); }
  void EndRow() { rows_.rowEnds.push_back(rows_.values.size()); }

  // Makes room for that many values, rows and text and blob bytes, so that
  // a page filled up to them allocates nothing more. An empty page takes the
  // buffers of a page given up before, if there is one.
  void Reserve(std::size_t values, std::size_t rows, std::size_t bytes);

  // Moves the rows out, into a page of their own with no table, columns,
  // cursor or digest; this page keeps those and holds no rows any more.
  TypedPage TakeRows();

  std::size_t RowCount() const { return rows_.rowEnds.size(); }
  std::size_t ValueCount() const { return rows_.values.size(); }
  // What the values hold in memory: 16 bytes a value and 8 a row, plus the
  // text and blob bytes.
  std::size_t MemoryBytes() const {
    return rows_.values.size() * sizeof(TypedValue) + rows_.rowEnds.size() * sizeof(std::size_t) + rows_.bytes.size();
  }
  // The text and blob bytes of all values.
  std::size_t ByteCount() const { return rows_.bytes.size(); }
  // Every value of the page, row after row.
  std::span<const TypedValue> Values() const { return rows_.values; }
  // The values of row `i`, in column order.
  std::span<const TypedValue> Row(std::size_t i) const;
  // The bytes of a text or blob value of this page.
  std::string_view Bytes(const TypedValue& value) const { return {rows_.bytes.data() + value.Number, value.size()}; }

 private:
  void addNumber(ValueKind kind, std::uint64_t number) { rows_.values.push_back(TypedValue::Of(kind, number)); }
  void addBytes(ValueKind kind, std::string_view bytes);

  Buffers rows_;
};

// A page source (staging.h's PageSource) of typed pages.
using TypedPageSource = std::function<platform::Result<TypedPage>(const std::string& cursor)>;

// The kind tag of the exchange records ("null", "integer", ...).
std::string_view KindTag(ValueKind kind);

// The value in its exchange text form: integers in decimal, reals as their
// bit pattern in lower-case hexadecimal, text as is, blobs in padded base64.
protocol::SQLiteValue ExchangeValue(const TypedPage& page, const TypedValue& value);

// The page in its exchange form, with the same cursor and digest.
protocol::RowPage ExchangePage(const TypedPage& page);

// Writes what HashSQLiteValue writes for ExchangeValue(page, value).
void HashTypedValue(protocol::Hasher& dst, const TypedPage& page, const TypedValue& value);

// The page digest, equal to HashPage(ExchangePage(page)). Cannot fail: every
// typed value is a valid value.
std::string HashTypedPage(const TypedPage& page);

}  // namespace pgstore
