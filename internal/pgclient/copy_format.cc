/*
 * Writes and reads the pieces of a binary COPY stream, and combines the reading side into a row
 * reader. Writers append to the caller's string; a field is always its 4-byte length followed by
 * that many bytes, except NULL, which is a length alone. Readers of the header and of fields work
 * on a copy of the view and store it back only on success, so a failed read consumes nothing. The
 * row reader takes the header once, then expects a count and that many fields in each message.
 */
#include "internal/pgclient/copy_format.h"

namespace pgclient::copyformat {

void PutHeader(std::string& out) {
  out.append(kSignature);
  PutBigEndian<std::int32_t>(out, 0);  // flags
  PutBigEndian<std::int32_t>(out, 0);  // header extension length
}

bool GetHeader(std::string_view& in) {
  std::string_view rest = in;
  if (!rest.starts_with(kSignature)) return false;
  rest.remove_prefix(kSignature.size());
  std::int32_t flags = 0;
  std::int32_t extension = 0;
  // The sign is tested before the cast, which would turn a negative length into a huge size. With
  // an extension of 5 bytes, 11 + 4 + 4 + 5 = 24 bytes are taken.
  if (!GetBigEndian(rest, flags) || !GetBigEndian(rest, extension) || extension < 0 ||
      rest.size() < static_cast<std::size_t>(extension)) {
    return false;
  }
  rest.remove_prefix(static_cast<std::size_t>(extension));
  in = rest;
  return true;
}

void PutFieldCount(std::string& out, std::int16_t fields) { PutBigEndian(out, fields); }

bool GetFieldCount(std::string_view& in, std::int16_t& fields) { return GetBigEndian(in, fields); }

void PutTrailer(std::string& out) { PutFieldCount(out, kTrailer); }

void PutNull(std::string& out) { PutBigEndian(out, kNullLength); }

void PutLength(std::string& out, std::size_t size) { PutBigEndian(out, static_cast<std::int32_t>(size)); }

void PutBytes(std::string& out, std::string_view bytes) {
  PutLength(out, bytes.size());
  out.append(bytes);
}

bool GetField(std::string_view& in, CopyField& field) {
  std::string_view rest = in;
  std::int32_t length = 0;
  if (!GetBigEndian(rest, length) || length < kNullLength) return false;
  // NULL and an empty value differ: length -1 gives a field without data, while length 0 gives a
  // non-NULL field of no bytes. Lengths below -1 were refused above.
  if (length == kNullLength) {
    field = CopyField{};
  } else {
    if (rest.size() < static_cast<std::size_t>(length)) return false;
    field = CopyField{rest.data(), length};
    rest.remove_prefix(static_cast<std::size_t>(length));
  }
  in = rest;
  return true;
}

void PutJsonb(std::string& out, std::string_view text) {
  // The version byte counts as part of the field, so the text "{}" is written with length 3.
  PutLength(out, text.size() + 1);
  out += kJsonbVersion;
  out.append(text);
}

bool GetJsonb(std::string_view field, std::string_view& text) {
  if (field.empty() || field.front() != kJsonbVersion) return false;
  text = field.substr(1);
  return true;
}

void PutSmallint(std::string& out, std::int16_t value) {
  PutLength(out, sizeof value);
  PutBigEndian(out, value);
}

void PutBigint(std::string& out, std::int64_t value) {
  PutLength(out, sizeof value);
  PutBigEndian(out, value);
}

// A double travels as its 64 bits in big-endian order, the same layout as a bigint with that bit
// pattern. For 1.0 the bytes after the length are 3f f0 and six zeros.
void PutDouble(std::string& out, double value) { PutBigint(out, std::bit_cast<std::int64_t>(value)); }

bool RowReader::Read(std::string_view message, std::span<const CopyField>& row) {
  if (!headerSeen_) {
    if (!GetHeader(message)) return false;
    headerSeen_ = true;
  }
  std::int16_t count = 0;
  if (!GetFieldCount(message, count)) return false;
  // Tested before the column check, which would refuse -1 as a row's field count.
  if (count == kTrailer) {
    row = {};
    return true;
  }
  if (count < 0 || static_cast<std::size_t>(count) != fields_.size()) return false;
  for (CopyField& field : fields_) {
    if (!GetField(message, field)) return false;
  }
  if (!message.empty()) return false;
  // The span shows the reader's own field array, which the next row overwrites.
  row = fields_;
  return true;
}

}  // namespace pgclient::copyformat
