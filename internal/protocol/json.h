// JSON forms of the keyed exchange records. Keys follow the order of the
// fields; keys marked "omitted when empty" are left out for empty text, an
// absent member or an empty list, every other key is always written (lists
// as [] when empty). On input a missing key or a null leaves its field empty,
// unknown keys are ignored, and a value of the wrong JSON kind is an error; a
// member holding null counts as absent, so of repeated keys the later non-null
// one wins (the value envelope's rule). Nesting deeper than 2048 arrays and
// objects is refused as it is read. Texts must be valid UTF-8 both ways.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include "internal/platform/error.h"
#include "internal/protocol/protocol.h"

namespace protocol {

template <class T>
concept JSONRecord = std::same_as<T, SQLiteValue> || std::same_as<T, Column> || std::same_as<T, ViewDescriptor> ||
                     std::same_as<T, ViewColumn> || std::same_as<T, ViewJoin> || std::same_as<T, TableReference> ||
                     std::same_as<T, Expression> || std::same_as<T, Literal>;

// One JSON object without white space.
template <JSONRecord T>
platform::Result<std::string> ToJSON(const T& record);

// Exactly one JSON value, white space around it allowed and nothing else (no
// NUL byte): an object, or null for an empty record.
template <JSONRecord T>
platform::Result<T> FromJSON(std::string_view json);

}  // namespace protocol
