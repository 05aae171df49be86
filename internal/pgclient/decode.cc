#include "internal/pgclient/decode.h"

#include <bit>
#include <cstring>
#include <string>

#include "internal/platform/format.h"
#include "internal/platform/numbers.h"

namespace pgclient {
namespace {

using namespace typeoid;

constexpr char kJsonbVersion = 1;

template <class T>
platform::Result<T> bigEndian(const char* data, int length, Oid oid) {
  using U = std::make_unsigned_t<std::conditional_t<std::is_floating_point_v<T>,
                                                    std::conditional_t<sizeof(T) == 4, std::int32_t, std::int64_t>, T>>;
  if (length != static_cast<int>(sizeof(U))) {
    return platform::Fail(platform::Sprintf("malformed binary value of type oid %d", {oid}));
  }
  U raw;
  std::memcpy(&raw, data, sizeof raw);
  if constexpr (std::endian::native == std::endian::little) raw = std::byteswap(raw);
  return std::bit_cast<T>(raw);
}

std::string uuidText(const char* data) {
  std::string out = platform::HexBytes(std::string_view(data, 16));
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
    case kJsonb:
      if (length < 1 || data[0] != kJsonbVersion) {
        return platform::Fail("unsupported jsonb binary version in query result");
      }
      return Value(std::string(data + 1, static_cast<std::size_t>(length - 1)));
    case kUuid:
      if (length != 16) return platform::Fail(platform::Sprintf("malformed binary value of type oid %d", {oid}));
      return Value(uuidText(data));
    case kBytea:
      return Value(Bytes{std::string(data, static_cast<std::size_t>(length))});
    case kInt2: {
      QARN_ASSIGN_OR_RETURN(auto n, bigEndian<std::int16_t>(data, length, oid));
      return Value(n);
    }
    case kInt4: {
      QARN_ASSIGN_OR_RETURN(auto n, bigEndian<std::int32_t>(data, length, oid));
      return Value(n);
    }
    case kInt8: {
      QARN_ASSIGN_OR_RETURN(auto n, bigEndian<std::int64_t>(data, length, oid));
      return Value(n);
    }
    case kOid: {
      QARN_ASSIGN_OR_RETURN(auto n, bigEndian<std::uint32_t>(data, length, oid));
      return Value(static_cast<std::int64_t>(n));
    }
    case kFloat4: {
      QARN_ASSIGN_OR_RETURN(auto f, bigEndian<float>(data, length, oid));
      return Value(f);
    }
    case kFloat8: {
      QARN_ASSIGN_OR_RETURN(auto f, bigEndian<double>(data, length, oid));
      return Value(f);
    }
    default:
      return platform::Fail(platform::Sprintf("unsupported column type oid %d in query result", {oid}));
  }
}

platform::Result<std::int64_t> DecodeInt64(Oid oid, const char* data, int length) {
  switch (oid) {
    case kInt2:
      return bigEndian<std::int16_t>(data, length, oid);
    case kInt4:
      return bigEndian<std::int32_t>(data, length, oid);
    case kInt8:
      return bigEndian<std::int64_t>(data, length, oid);
    default:
      return platform::Fail(platform::Sprintf("cannot read column of type oid %d into a 64-bit integer", {oid}));
  }
}

}  // namespace pgclient
