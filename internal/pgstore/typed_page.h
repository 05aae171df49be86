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

// One value of a TypedPage. Text and blob bytes live in the page's buffer.
struct TypedValue {
  ValueKind Kind = ValueKind::Null;
  std::uint64_t Number = 0;  // an integer in two's complement; a real's IEEE-754 bit pattern
  std::size_t Offset = 0;    // text and blob: where the bytes begin in the page's buffer
  std::size_t Size = 0;      // text and blob: how many bytes

  std::int64_t integer() const { return static_cast<std::int64_t>(Number); }
  double real() const { return std::bit_cast<double>(Number); }
};

class TypedPage {
 public:
  std::string Table;
  std::vector<std::string> Columns;
  std::string NextCursor;  // "" on the last page
  std::string PageSHA256;  // HashTypedPage of the page

  // Values are added in row order; EndRow closes the row they belong to.
  void AddNull() { values_.push_back({}); }
  void AddInteger(std::int64_t value) { values_.push_back({ValueKind::Integer, static_cast<std::uint64_t>(value)}); }
  void AddReal(double value) { values_.push_back({ValueKind::Real, std::bit_cast<std::uint64_t>(value)}); }
  void AddText(std::string_view text) { addBytes(ValueKind::Text, text); }
  void AddBlob(std::string_view bytes) { addBytes(ValueKind::Blob, bytes); }
  void EndRow() { rowEnds_.push_back(values_.size()); }

  std::size_t RowCount() const { return rowEnds_.size(); }
  // Every value of the page, row after row.
  std::span<const TypedValue> Values() const { return values_; }
  // The values of row `i`, in column order.
  std::span<const TypedValue> Row(std::size_t i) const;
  // The bytes of a text or blob value of this page.
  std::string_view Bytes(const TypedValue& value) const { return {bytes_.data() + value.Offset, value.Size}; }

 private:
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
