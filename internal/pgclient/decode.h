// Decoding of binary result values by column type.
#pragma once

#include <libpq-fe.h>

#include <cstdint>

#include "internal/pgclient/value.h"
#include "internal/platform/error.h"

namespace pgclient {

// Type oids of the catalog types decoded here.
namespace typeoid {
inline constexpr Oid kBytea = 17, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kOid = 26,
                     kJson = 114, kFloat4 = 700, kFloat8 = 701, kUnknown = 705, kBpchar = 1042, kVarchar = 1043,
                     kUuid = 2950, kJsonb = 3802;
}  // namespace typeoid

// One non-NULL value of a column of type `oid` in binary format (see rows.h
// for the kinds).
platform::Result<Value> DecodeValue(Oid oid, const char* data, int length);

// A smallint, integer or bigint value as a 64-bit integer.
platform::Result<std::int64_t> DecodeInt64(Oid oid, const char* data, int length);

}  // namespace pgclient
