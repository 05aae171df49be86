/*
 * Chooses the PostgreSQL type of a source column. postgresType trims and upper-cases the declared
 * type, joins table and column name into a "table.column" key, and runs its tests in a fixed order
 * where the first match decides. The two key sets settle what the declared type leaves open:
 * whether JSON becomes jsonb and whether a number holds fractions. A declared type that no test
 * accepts is an error, not text.
 */
#include "internal/pgstore/mapping.h"

#include <array>

#include "internal/pgstore/types.h"
#include "internal/platform/format.h"
#include "internal/platform/text.h"

namespace pgstore {
namespace {

constexpr std::array kBusinessJSONB = {
    std::string_view("qarn_space_room_virtuals.room_virtuals_members"),
    std::string_view("sys_auth_api_clients.api_clients_hotel_groups"),
    std::string_view("sys_auth_api_clients.api_clients_hotels"),
    std::string_view("sys_auth_api_clients.api_clients_ip_allowlist"),
    std::string_view("sys_auth_api_clients.api_clients_scopes"),
};

constexpr std::array kFloatingNumbers = {
    std::string_view("qarn_device_tree_nodes.tree_nodes_power"),
    std::string_view("qarn_device_tree_nodes.tree_nodes_low_power"),
    std::string_view("qarn_space_areas.areas_area"),
    std::string_view("qarn_space_areas.areas_height"),
    std::string_view("qarn_space_areas.areas_insulation"),
    std::string_view("qarn_space_areas.areas_window_area"),
    std::string_view("qarn_space_room_types.room_types_height"),
    std::string_view("qarn_space_room_types.room_types_area"),
    std::string_view("qarn_space_room_types.room_types_insulation"),
    std::string_view("qarn_space_rooms.rooms_height"),
    std::string_view("qarn_space_rooms.rooms_area"),
    std::string_view("qarn_space_rooms.rooms_insulation"),
};

// The White_Space property.
bool isUnicodeSpace(char32_t rune) {
  return (rune >= 0x09 && rune <= 0x0D) || rune == 0x20 || rune == 0x85 || rune == 0xA0 ||
         rune == 0x1680 || (rune >= 0x2000 && rune <= 0x200A) || rune == 0x2028 || rune == 0x2029 ||
         rune == 0x202F || rune == 0x205F || rune == 0x3000;
}

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

bool isAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (text == word) return true;
  }
  return false;
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (contains(text, word)) return true;
  }
  return false;
}

}  // namespace

const std::unordered_set<std::string_view>& businessJSONB() {
  // Built once on the first call, even when threads race for it; the views point at string
  // literals and so stay valid for the whole run.
  static const std::unordered_set<std::string_view> keys(kBusinessJSONB.begin(), kBusinessJSONB.end());
  return keys;
}

const std::unordered_set<std::string_view>& floatingNumbers() {
  static const std::unordered_set<std::string_view> keys(kFloatingNumbers.begin(), kFloatingNumbers.end());
  return keys;
}

std::string_view trimUnicodeSpace(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const platform::Utf8Rune r = platform::DecodeUtf8(text.substr(start));
    if (!isUnicodeSpace(r.rune)) break;
    start += r.length;
  }
  std::size_t end = start;
  // Scans to the very end, because UTF-8 is decoded from the front. The end moves only past a rune
  // that is not a space, so inner spaces stay: in " A B " it stops after B. A text of spaces alone
  // gives an empty view.
  for (std::size_t i = start; i < text.size();) {
    const platform::Utf8Rune r = platform::DecodeUtf8(text.substr(i));
    i += r.length;
    if (!isUnicodeSpace(r.rune)) end = i;
  }
  return text.substr(start, end - start);
}

std::string upperForWords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else if (text.substr(i, 2) == "\xC4\xB1") {  // U+0131 dotless i
      out += 'I';
      // Skips the second byte of the pair; the output is one byte shorter than the input here.
      ++i;
    } else if (text.substr(i, 2) == "\xC5\xBF") {  // U+017F long s
      out += 'S';
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

platform::Result<std::string> postgresType(std::string_view table, const protocol::Column& column) {
  const std::string declared = upperForWords(trimUnicodeSpace(column.DeclaredType));
  std::string key;
  key.reserve(table.size() + 1 + column.Name.size());
  key.append(table).append(".").append(column.Name);

  if (declared == "JSON") return std::string(businessJSONB().contains(key) ? kTypeJSONB : kTypeText);
  if (declared == "BOOLEAN") return std::string(kTypeSmallint);
  // Any word containing INT matches, so INTEGER, BIGINT and also POINT become bigint. This comes
  // before the floating set, so a listed key declared INTEGER is still bigint.
  if (contains(declared, "INT")) return std::string(kTypeBigint);
  // The key set must be asked before NUMERIC below: qarn_space_rooms.rooms_height declared NUMERIC
  // gets double precision here, while an unlisted NUMERIC column falls through to bigint.
  if (isAny(declared, {"REAL", "DOUBLE", "FLOAT"}) || floatingNumbers().contains(key)) {
    return std::string(kTypeDouble);
  }
  if (isAny(declared, {"NUMERIC", "DECIMAL"})) return std::string(kTypeBigint);
  if (declared == "BLOB") return std::string(kTypeBytea);
  if (declared.empty()) return std::string(kTypeText);
  // Substring tests, so that a length does not matter: VARCHAR(255) matches CHAR, and DATETIME
  // matches DATE.
  if (containsAny(declared, {"CHAR", "TEXT", "CLOB", "DATE", "TIME"})) return std::string(kTypeText);
  return platform::Fail(
      platform::Errorf("unsupported SQLite declared type %q for %s", {column.DeclaredType, key}));
}

}  // namespace pgstore
