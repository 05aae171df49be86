// The value envelope: the form in which column "value" of table "_params"
// holds a source value of any kind, kind and text together. It is
// kEnvelopePrefix followed by the value's JSON object.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/error.h"
#include "internal/protocol/protocol.h"

namespace pgstore {

inline constexpr std::string_view kEnvelopePrefix = "ZEM-SQLITE-V1:";

// {"t":<Type>,"v":<Value>} without white space, "v" left out when Value is
// empty. Strings escape '"', '\\', the C0 controls (\b \f \n \r \t by name,
// the others as \u00xx), "<", ">", "&", U+2028 and U+2029; everything else,
// DEL included, is written as is. A text that is not valid UTF-8 is refused
// rather than altered.
platform::Result<std::string> encodeEnvelopeJSON(const protocol::SQLiteValue& value);

// Reads exactly one JSON value, white space around it allowed. An object sets
// Type from key "t" and Value from key "v" (or "T", "V"; the later of repeated
// keys wins; null leaves the field as it is) and ignores other keys; a
// top-level null gives an empty value. Invalid UTF-8 and unpaired surrogates
// read as U+FFFD.
platform::Result<protocol::SQLiteValue> decodeEnvelopeJSON(std::string_view json);

}  // namespace pgstore
