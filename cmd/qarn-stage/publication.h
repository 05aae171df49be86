// What a publish made of each table beyond renaming it: the native types
// proven (or the carriers kept, and why), the identity column, the DEFAULT
// clauses carried and the foreign keys created. The summary and the report
// show it; the bookkeeping records it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qarnstage {

struct ConversionResult {
  std::string Column;
  std::string Carrier;  // the staged type
  std::string Target;   // the type asked for, or the one written when converted
  bool Converted = false;
  std::string Format;           // the to_char format of a date or time column
  std::int64_t Mismatches = 0;  // rows that do not come back identical
  std::int64_t FirstRow = 0;    // the first of them by position in the source, from 1
  std::string FirstValue;       // its staged value as text
  std::string Reason;           // why a carrier cannot become the target at all
};

struct PublishedKey {
  std::string Name;    // the constraint's name in PostgreSQL
  std::string Parent;  // the referenced source table
  std::string SQL;
  std::int64_t Violations = 0;  // rows that violate it: created NOT VALID when more than 0
};

struct PublishedTable {
  std::string Source;
  std::vector<ConversionResult> Conversions;
  std::string Identity;               // the identity column; empty when none
  std::int64_t IdentityNext = 0;      // the value its sequence gives next
  std::vector<std::string> Defaults;  // carried: "column = expression"
  std::vector<PublishedKey> ForeignKeys;
};

// A table whose last publish still stands: not staged again.
struct SkippedTable {
  std::string Name;
  std::string PublishedAt;  // the recorded time of that publish
};

// The sentence of the summary and the report for a conversion.
std::string DescribeConversion(const ConversionResult& result);

// The summary's lines of each published table: conversions, identity,
// defaults, foreign keys.
void PrintPublication(std::FILE* out, const std::vector<PublishedTable>& tables);

// The report's record of each published table.
nlohmann::ordered_json PublicationJSON(const std::vector<PublishedTable>& tables);

}  // namespace qarnstage
