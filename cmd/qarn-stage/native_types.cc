/*
 * Builds the SQL text that takes a column from its carrier type to a native type and back, without
 * touching a server. A declared type is mapped to a target, a sample value yields a date or time
 * pattern, and ConversionFor joins both with the carrier into expressions for the way there, the
 * way back and the comparison. An empty optional at any of these stages means that there is no
 * such conversion. BackSQL rebuilds the way back from a recorded result, so a change to Back in
 * ConversionFor usually needs one there too.
 */
#include "cmd/qarn-stage/native_types.h"

#include <re2/re2.h>

#include "internal/pgstore/mapping.h"
#include "internal/pgstore/schema.h"
#include "internal/platform/format.h"

namespace qarnstage {
namespace {

bool isIntegerCarrier(std::string_view carrier) {
  return carrier == "bigint" || carrier == "smallint" || carrier == "integer";
}

// Bit for bit for floats: -0.0 and 0.0 are equal as numbers, not as values.
std::string differs(std::string_view carrier) {
  if (carrier == "double precision") return "float8send(%c) IS DISTINCT FROM float8send(%b)";
  return "%c IS DISTINCT FROM %b";
}

}  // namespace

// Scans the pattern once and does not rescan what it inserts, so a column whose quoted name itself
// contains "%x" is inserted unharmed.
std::string Substitute(std::string_view pattern, std::string_view placeholder, std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size();) {
    if (pattern.substr(i, placeholder.size()) == placeholder) {
      out += value;
      i += placeholder.size();
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

std::optional<NativeTarget> TargetForDeclaredType(std::string_view declaredType, bool jsonb) {
  const std::string declared = pgstore::upperForWords(pgstore::trimUnicodeSpace(declaredType));
  static const RE2 decimal(R"((?:DECIMAL|NUMERIC)\s*\(\s*(\d{1,4})\s*(?:,\s*(\d{1,4})\s*)?\))");
  static const RE2 datetime(R"((?:DATETIME|TIMESTAMP)(?:\s*\(\s*\d\s*\))?)");
  int precision = 0, scale = 0;
  // The scale is read as text because RE2 cannot parse a group that took no part in the match as
  // an int: DECIMAL(10) leaves it empty and becomes numeric(10,0). The pattern's limit of four
  // digits keeps std::stoi in range.
  std::string scaleText;
  if (declared == "BOOLEAN" || declared == "BOOL") return NativeTarget{NativeKind::Boolean, "boolean"};
  if (RE2::FullMatch(declared, decimal, &precision, &scaleText)) {
    if (!scaleText.empty()) scale = std::stoi(scaleText);
    // DECIMAL(5,7) ends here with no target, as does a precision of 0 or above 1000.
    if (precision < 1 || precision > 1000 || scale > precision) return std::nullopt;
    return NativeTarget{NativeKind::Numeric, platform::Sprintf("numeric(%d,%d)", {precision, scale})};
  }
  if (declared == "DATE") return NativeTarget{NativeKind::Date, "date"};
  if (RE2::FullMatch(declared, datetime)) return NativeTarget{NativeKind::Timestamp, "timestamp"};
  if (declared == "UUID") return NativeTarget{NativeKind::Uuid, "uuid"};
  if (jsonb && (declared == "JSON" || declared == "JSONB")) return NativeTarget{NativeKind::Jsonb, "jsonb"};
  return std::nullopt;
}

platform::Result<void> CheckTypeName(std::string_view type) {
  // The modifier stands before the time zone words, so "timestamp(3) with time zone" matches.
  // Quotes, dots and semicolons do not, which matters because ConversionFor writes the type into
  // SQL unquoted.
  static const RE2 name(
      R"((?i)[a-z_][a-z0-9_]*(?: [a-z_][a-z0-9_]*)*(?: ?\( ?\d{1,4}(?: ?, ?-?\d{1,4})? ?\))?(?: with(?:out)? time zone)?(?:\[\])?)");
  if (!RE2::FullMatch(type, name)) return platform::Fail(platform::Errorf("type %q is not a PostgreSQL type name", {type}));
  return {};
}

std::optional<TimeFormat> DateFormatOf(std::string_view value) {
  // Checks the shape only: 2024-13-45 passes here and is left for the cast to date to refuse.
  static const RE2 date(R"(\d{4}-\d{2}-\d{2})");
  if (!RE2::FullMatch(value, date)) return std::nullopt;
  return TimeFormat{"YYYY-MM-DD", false};
}

std::optional<TimeFormat> TimestampFormatOf(std::string_view value) {
  static const RE2 timestamp(R"(\d{4}-\d{2}-\d{2}([ T])\d{2}:\d{2}(:\d{2})?(\.\d{1,6})?(Z|[+-]\d{2}(?::?\d{2})?)?)");
  std::string separator, seconds, fraction, offset;
  if (!RE2::FullMatch(value, timestamp, &separator, &seconds, &fraction, &offset)) return std::nullopt;
  TimeFormat format{"YYYY-MM-DD" + std::string(separator == "T" ? "\"T\"" : " ") + "HH24:MI", !offset.empty()};
  if (!seconds.empty()) format.Pattern += ":SS";
  // The captured fraction includes its dot, so ".123" has size 4 and gives FF3.
  if (!fraction.empty()) format.Pattern += ".FF" + std::to_string(fraction.size() - 1);
  // The offset's length tells its form: "+02" is 3, "+0230" is 5, "+02:30" is 6. The quoted Z is a
  // literal that to_char prints whatever the session's time zone, while the hours it prints follow
  // that zone.
  if (offset == "Z") {
    format.Pattern += "\"Z\"";
  } else if (offset.size() == 3) {
    format.Pattern += "TZH";
  } else if (offset.size() == 5) {
    format.Pattern += "TZHTZM";
  } else if (offset.size() == 6) {
    format.Pattern += "TZH:TZM";
  }
  return format;
}

std::string BackSQL(const ConversionResult& conversion, const std::string& column) {
  // A NULL matches neither WHEN and comes back as NULL.
  if (conversion.Target == "boolean") return Substitute("CASE WHEN %x THEN 1 WHEN NOT %x THEN 0 END", "%x", column);
  if (!conversion.Format.empty()) return "to_char(" + column + ", " + pgstore::quoteLiteral(conversion.Format) + ")";
  if (conversion.Target == "jsonb") return column + "::text";
  return column + "::" + conversion.Carrier;
}

std::optional<ConversionSQL> ConversionFor(const NativeTarget& target, std::string_view carrier,
                                           const std::string& column, const std::optional<TimeFormat>& format) {
  const std::string c = column;
  switch (target.Kind) {
    case NativeKind::Boolean:
      if (!isIntegerCarrier(carrier)) return std::nullopt;
      // There is no ELSE, so an integer such as 2 becomes NULL, comes back as NULL and is reported
      // by Differs instead of being taken for true.
      return ConversionSQL{"boolean", "CASE " + c + " WHEN 0 THEN false WHEN 1 THEN true END",
                           "CASE WHEN %x THEN 1 WHEN NOT %x THEN 0 END", differs(carrier)};
    case NativeKind::Numeric:
      if (!isIntegerCarrier(carrier) && carrier != "double precision" && carrier != "text") return std::nullopt;
      // The cast rounds to the scale and pads to it, and Differs shows both: as numeric(10,2), the
      // text 1.005 comes back as 1.01 and the text 1.5 as 1.50.
      return ConversionSQL{target.Type, c + "::" + target.Type, "%x::" + std::string(carrier), differs(carrier)};
    case NativeKind::Date:
    case NativeKind::Timestamp: {
      if (carrier != "text" || !format) return std::nullopt;
      // One pattern serves the whole column: with ":SS" in it, a value 10:30 comes back as
      // 10:30:00 and counts as different.
      std::string type = target.Kind == NativeKind::Date ? "date"
                         : format->WithOffset        ? "timestamp with time zone"
                                                     : "timestamp without time zone";
      return ConversionSQL{type, c + "::" + type, "to_char(%x, " + pgstore::quoteLiteral(format->Pattern) + ")",
                           differs(carrier)};
    }
    case NativeKind::Uuid:
      if (carrier != "text") return std::nullopt;
      // PostgreSQL writes a uuid in lower case with hyphens, so text in upper case does not come
      // back identical.
      return ConversionSQL{"uuid", c + "::uuid", "%x::text", differs(carrier)};
    case NativeKind::Jsonb:
      // The document text is PostgreSQL's own once stored: what is proven is
      // that every value is a document.
      if (carrier != "text") return std::nullopt;
      return ConversionSQL{"jsonb", c + "::jsonb", "%x", "false"};
    case NativeKind::Asked:
      return ConversionSQL{target.Type, c + "::" + target.Type, "%x::" + std::string(carrier), differs(carrier)};
  }
  return std::nullopt;
}

}  // namespace qarnstage
