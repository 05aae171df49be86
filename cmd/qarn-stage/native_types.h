// The native PostgreSQL type a published column asks for, and the SQL that
// converts its staged carrier value to that type and back again. Pure: the
// proof that a conversion is lossless is run on the server (conversions.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cmd/qarn-stage/publication.h"
#include "internal/platform/error.h"

namespace qarnstage {

enum class NativeKind {
  Boolean,    // BOOLEAN, BOOL: 0 and 1 only
  Numeric,    // DECIMAL(p,s), NUMERIC(p,s)
  Date,       // DATE, as text in one format
  Timestamp,  // DATETIME, TIMESTAMP, as text in one format; with time zone when it carries an offset
  Uuid,       // UUID, as text
  Jsonb,      // JSON, only when asked: PostgreSQL rewrites the document text
  Asked,      // --type TABLE.COLUMN=PGTYPE
};

struct NativeTarget {
  NativeKind Kind = NativeKind::Asked;
  std::string Type;  // "boolean", "numeric(10,2)", "date", "timestamp", "uuid", "jsonb" or the asked type
};

// The target that a declared type asks for; none for a type that has no
// richer PostgreSQL type than its carrier. `jsonb`: JSON becomes jsonb.
std::optional<NativeTarget> TargetForDeclaredType(std::string_view declaredType, bool jsonb);

// An asked type is a type name as PostgreSQL writes one: words of letters,
// digits and "_", an optional modifier "(n)" or "(n,m)", "with[out] time
// zone", "[]". Nothing else reaches SQL. "type %q is not a PostgreSQL type name".
platform::Result<void> CheckTypeName(std::string_view type);

// A date or time text's format in to_char's notation, from one value: ISO
// 8601 dates, and date-times with " " or "T", optional seconds and fraction
// (1 to 6 digits), and an optional offset ("Z", "+hh", "+hhmm", "+hh:mm").
struct TimeFormat {
  std::string Pattern;     // for to_char, e.g. "YYYY-MM-DD HH24:MI:SS"
  bool WithOffset = false;  // the value carries an offset: timestamp with time zone
};
std::optional<TimeFormat> DateFormatOf(std::string_view value);
std::optional<TimeFormat> TimestampFormatOf(std::string_view value);

// The conversion of column `column` (already quoted) from the carrier type
// `carrier` (as format_type writes it) to `target`: To is the expression of
// the native value, Back that of the carrier value again from a native value
// `x` (written as "%x"), Same whether a carrier value and its way back are
// identical. Empty when the carrier cannot become the target.
struct ConversionSQL {
  std::string Target;  // the type written into ALTER TABLE
  std::string To;
  std::string Back;     // holds "%x" where the native value goes
  std::string Differs;  // holds "%c" and "%b": true when carrier value %c and way back %b differ
};
std::optional<ConversionSQL> ConversionFor(const NativeTarget& target, std::string_view carrier,
                                           const std::string& column, const std::optional<TimeFormat>& format);

// The expression that gives back the staged carrier's value of column
// `column` (already quoted) of a published table, converted as `conversion`
// records it: the way back that its proof took.
std::string BackSQL(const ConversionResult& conversion, const std::string& column);

// `pattern` with every "%x" replaced by `value`.
std::string Substitute(std::string_view pattern, std::string_view placeholder, std::string_view value);

}  // namespace qarnstage
