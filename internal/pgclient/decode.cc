/*
 * Turns the binary bytes of one column value into a C++ value, choosing the reading by the
 * column's type oid. Text-like types are copied into a string as they come, while numbers go
 * through one shared template that leaves the conversion to copyformat. A type outside the switch,
 * or bytes the reader refuses, yields an error instead of a value.
 */
#include "internal/pgclient/decode.h"

#include <string>
#include <string_view>

#include "internal/pgclient/copy_format.h"
#include "internal/platform/format.h"
#include "internal/platform/numbers.h"

namespace pgclient {
namespace {

using namespace typeoid;

// Reads one T from the value's bytes; a refusal by GetFixed becomes an error that names the
// column's type oid.
template <class T>
platform::Result<T> fixed(const char* data, int length, Oid oid) {
  T value{};
  if (!copyformat::GetFixed(std::string_view(data, static_cast<std::size_t>(length)), value)) {
    return platform::Fail(platform::Sprintf("malformed binary value of type oid %d", {oid}));
  }
  return value;
}

// Reads 16 bytes unconditionally, so the caller must have checked the length.
std::string uuidText(const char* data) {
  std::string out = platform::HexBytes(std::string_view(data, 16));
  // The positions count the dashes already put in, so the order must be ascending: 32 digits
  // become 36 characters, grouped 8-4-4-4-12.
  for (const std::size_t at : {8, 13, 18, 23}) out.insert(at, 1, '-');
  return out;
}

}  // namespace

platform::Result<Value> DecodeValue(Oid oid, const char* data, int length) {
  switch (oid) {
    case kText:
    case kVarchar:
    case kBpchar:
    case kName:
    case kJson:
    case kUnknown:
      return Value(std::string(data, static_cast<std::size_t>(length)));
    case kJsonb: {
      std::string_view text;
      if (!copyformat::GetJsonb(std::string_view(data, static_cast<std::size_t>(length)), text)) {
        return platform::Fail("unsupported jsonb binary version in query result");
      }
      return Value(std::string(text));
    }
    case kUuid:
      if (length != 16) return platform::Fail(platform::Sprintf("malformed binary value of type oid %d", {oid}));
      return Value(uuidText(data));
    case kBytea:
      return Value(Bytes{std::string(data, static_cast<std::size_t>(length))});
    case kInt2: {
      QARN_ASSIGN_OR_RETURN(auto n, fixed<std::int16_t>(data, length, oid));
      return Value(n);
    }
    case kInt4: {
      QARN_ASSIGN_OR_RETURN(auto n, fixed<std::int32_t>(data, length, oid));
      return Value(n);
    }
    case kInt8: {
      QARN_ASSIGN_OR_RETURN(auto n, fixed<std::int64_t>(data, length, oid));
      return Value(n);
    }
    case kOid: {
      QARN_ASSIGN_OR_RETURN(auto n, fixed<std::uint32_t>(data, length, oid));
      // Oids are unsigned: 4294967295 does not fit a signed 32-bit integer, so the value is
      // widened and stays positive.
      return Value(static_cast<std::int64_t>(n));
    }
    case kFloat4: {
      QARN_ASSIGN_OR_RETURN(auto f, fixed<float>(data, length, oid));
      return Value(f);
    }
    case kFloat8: {
      QARN_ASSIGN_OR_RETURN(auto f, fixed<double>(data, length, oid));
      return Value(f);
    }
    default:
      return platform::Fail(platform::Sprintf("unsupported column type oid %d in query result", {oid}));
  }
}

// Each type is read at its own width and then widened, which keeps the sign.
platform::Result<std::int64_t> DecodeInt64(Oid oid, const char* data, int length) {
  switch (oid) {
    case kInt2:
      return fixed<std::int16_t>(data, length, oid);
    case kInt4:
      return fixed<std::int32_t>(data, length, oid);
    case kInt8:
      return fixed<std::int64_t>(data, length, oid);
    default:
      return platform::Fail(platform::Sprintf("cannot read column of type oid %d into a 64-bit integer", {oid}));
  }
}

}  // namespace pgclient
