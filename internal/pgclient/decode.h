// Decoding of binary result values by column type.
#pragma once

#include <libpq-fe.h>

#include <cstdint>

#include "internal/pgclient/value.h"
#include "internal/platform/error.h"

namespace pgclient {

// One non-NULL value of a column of type `oid` in binary format (see rows.h
// for the kinds).
platform::Result<Value> DecodeValue(Oid oid, const char* data, int length);

// A smallint, integer or bigint value as a 64-bit integer.
platform::Result<std::int64_t> DecodeInt64(Oid oid, const char* data, int length);

}  // namespace pgclient
