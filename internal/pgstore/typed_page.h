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
// buffer.
struct TypedValue {
  // An integer in two's complement; a real's IEEE-754 bit pattern; for a text
  // or a blob, where its bytes begin in the page's buffer.
  std::uint64_t Number = 0;
  std::uint64_t Size : 56 = 0;  // text and blob: how many bytes
  ValueKind Kind : 8 = ValueKind::Null;

  std::int64_t integer() const { return static_cast<std::int64_t>(Number); }
  double real() const { return std::bit_cast<double>(Number); }
};
static_assert(sizeof(TypedValue) == 16);

class TypedPage {
 public:
  std::string Table;
  std::vector<std::string> Columns;
  std::string NextCursor;  // "" on the last page
  std::string PageSHA256;  // HashTypedPage of the page

  // Values are added in row order; EndRow closes the row they belong to.
  void AddNull() { values_.push_back({}); }
  void AddInteger(std::int64_t value) { addNumber(ValueKind::Integer, static_cast<std::uint64_t>(value)); }
  void AddReal(double value) { addNumber(ValueKind::Real, std::bit_cast<std::uint64_t>(value)); }
  void AddText(std::string_view text) { addBytes(ValueKind::Text, text); }
  void AddBlob(std::string_view bytes) { addBytes(ValueKind::Blob, bytes); }
  void EndRow() { rowEnds_.push_back(values_.size()); }

  // Makes room for that many values, rows and text and blob bytes, so that
  // a page filled up to them allocates nothing more.
  void Reserve(std::size_t values, std::size_t rows, std::size_t bytes);

  // Moves the rows out, into a page of their own with no table, columns,
  // cursor or digest; this page keeps those and holds no rows any more.
  TypedPage TakeRows();

  std::size_t RowCount() const { return rowEnds_.size(); }
  std::size_t ValueCount() const { return values_.size(); }
  // What the values hold in memory: 16 bytes a value and 8 a row, plus the
  // text and blob bytes.
  std::size_t MemoryBytes() const {
    return values_.size() * sizeof(TypedValue) + rowEnds_.size() * sizeof(std::size_t) + bytes_.size();
  }
  // The text and blob bytes of all values.
  std::size_t ByteCount() const { return bytes_.size(); }
  // Every value of the page, row after row.
  std::span<const TypedValue> Values() const { return values_; }
  // The values of row `i`, in column order.
  std::span<const TypedValue> Row(std::size_t i) const;
  // The bytes of a text or blob value of this page.
  std::string_view Bytes(const TypedValue& value) const { return {bytes_.data() + value.Number, value.Size}; }

 private:
  void addNumber(ValueKind kind, std::uint64_t number) { values_.push_back({.Number = number, .Size = 0, .Kind = kind}); }
  void addBytes(ValueKind kind, std::string_view bytes);

  std::vector<TypedValue> values_;
  std::vector<std::size_t> rowEnds_;  // the index after each row's last value
  std::string bytes_;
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
