// The pieces of PostgreSQL's binary COPY format, as matching Put/Get pairs:
// Put appends a piece to a buffer, Get takes it off the front of `in` and
// returns false, leaving `in` as it was, when `in` does not start with one.
// The stream: the header, per row a field count and per field its length
// (-1 for NULL) and binary form, then the trailer. The field forms are the
// types' binary send forms, which query results in binary format share.
// Everything is big-endian.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pgclient {

// One field of a row in binary form; SQL NULL has no bytes.
struct CopyField {
  const char* data = nullptr;
  std::int32_t length = -1;  // -1 for NULL

  bool IsNull() const { return length < 0; }
  std::string_view Bytes() const { return {data, static_cast<std::size_t>(length)}; }
};

namespace copyformat {

// The eleven bytes that open every stream.
inline constexpr std::string_view kSignature("PGCOPY\n\377\r\n\0", 11);
// The field count that stands in place of a row at the end of the stream.
inline constexpr std::int16_t kTrailer = -1;
// The length of a NULL field.
inline constexpr std::int32_t kNullLength = -1;
// The format version byte in front of a jsonb document's text.
inline constexpr char kJsonbVersion = 1;

template <std::integral T>
void PutBigEndian(std::string& out, T value) {
  auto raw = static_cast<std::make_unsigned_t<T>>(value);
  if constexpr (std::endian::native == std::endian::little) raw = std::byteswap(raw);
  char bytes[sizeof raw];
  std::memcpy(bytes, &raw, sizeof raw);
  out.append(bytes, sizeof raw);
}

template <std::integral T>
bool GetBigEndian(std::string_view& in, T& value) {
  std::make_unsigned_t<T> raw;
  if (in.size() < sizeof raw) return false;
  std::memcpy(&raw, in.data(), sizeof raw);
  if constexpr (std::endian::native == std::endian::little) raw = std::byteswap(raw);
  value = static_cast<T>(raw);
  in.remove_prefix(sizeof raw);
  return true;
}

// The signature, the flags (0) and an empty header extension. Get accepts
// any flags and skips the extension.
void PutHeader(std::string& out);
bool GetHeader(std::string_view& in);

// Opens a row of `fields` fields; the trailer is the count kTrailer.
void PutFieldCount(std::string& out, std::int16_t fields);
bool GetFieldCount(std::string_view& in, std::int16_t& fields);
void PutTrailer(std::string& out);

// A field: its length, then its bytes. Get points `field` into `in`.
void PutNull(std::string& out);
void PutBytes(std::string& out, std::string_view bytes);
bool GetField(std::string_view& in, CopyField& field);
// The length of a field whose `size` bytes the caller appends next.
void PutLength(std::string& out, std::size_t size);

// The binary forms of the typed fields, length included. Get reads the
// bytes of one non-NULL field, which must be exactly that form.
void PutJsonb(std::string& out, std::string_view text);
bool GetJsonb(std::string_view field, std::string_view& text);
void PutSmallint(std::string& out, std::int16_t value);
void PutBigint(std::string& out, std::int64_t value);
void PutDouble(std::string& out, double value);
// An integer of exactly sizeof(T) bytes, or a float or double from its bits.
template <class T>
bool GetFixed(std::string_view field, T& value) {
  if (field.size() != sizeof(T)) return false;
  if constexpr (std::floating_point<T>) {
    std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t> bits;
    GetBigEndian(field, bits);
    value = std::bit_cast<T>(bits);
  } else {
    GetBigEndian(field, value);
  }
  return true;
}

// Reads a stream message by message, as the server sends it on COPY TO: each
// row in a message of its own, the header along with the first.
class RowReader {
 public:
  explicit RowReader(std::size_t columns) : fields_(columns) {}

  // The fields of the row in `message`, pointing into it, or an empty span for
  // the trailer; false for anything else, `message` having another number of
  // fields than `columns` or bytes left over included.
  bool Read(std::string_view message, std::span<const CopyField>& row);

 private:
  std::vector<CopyField> fields_;
  bool headerSeen_ = false;
};

}  // namespace copyformat
}  // namespace pgclient
