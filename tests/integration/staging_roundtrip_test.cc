// Values of every mapped type staged and read back: the restore digest equals
// the content digest wherever the database gives back the value that was sent,
// and differs exactly where it holds another form (an integer in a double
// precision column, a jsonb document that PostgreSQL renders in its own way).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/pgstore/names.h"
#include "internal/platform/base64.h"
#include "tests/integration/staging_support.h"

namespace stagetest {
namespace {

using namespace std::string_literals;
using pgstore::StagedTable;

// sys_auth_api_clients.api_clients_scopes is a jsonb column, j a JSON column
// kept as text; qarn_space_rooms.rooms_height is a NUMERIC column holding
// fractions (double precision).
const std::vector<Column> kClients = {Col(0, "i", "INTEGER"), Col(1, "b", "BOOLEAN"), Col(2, "r", "REAL"),
                                      Col(3, "n", "NUMERIC"), Col(4, "t", "TEXT"),    Col(5, "x", "BLOB"),
                                      Col(6, "api_clients_scopes", "JSON"), Col(7, "j", "JSON"), Col(8, "d", "")};
const std::vector<Column> kRooms = {Col(0, "rooms_height", "NUMERIC")};
// The value column's trips expect the envelope although its type is declared in lower case with
// spaces around it.
const std::vector<Column> kParams = {Col(0, "key", "TEXT"), Col(1, "value", " json ")};

// One value's way through the database. The tests stage `sent`, then compute the digest they
// expect from `restored`, so `restored` must be written by hand as the value read back, not copied
// from a run.
struct Trip {
  std::string table;
  std::string column;
  SQLiteValue sent;
  SQLiteValue restored;
  // This is about the hashed value, not its spelling: integer "+5" comes back as "5" and the
  // digests still agree, while integer 3 in a double precision column comes back as real
  // 4008000000000000 and they differ.
  bool sameDigest;     // the restore digest equals the content digest
  // SQL NULL is expected as "NULL", which keeps it apart from the skip mark. An empty text cannot
  // be told from the mark, so it rests on the digest check.
  std::string stored;  // the column's value as PostgreSQL prints it; "" to skip
};

// The reference is to a constant of this file, so callers may keep it. A name not tested here
// falls through to kClients, so a new table in trips() needs its own branch.
const std::vector<Column>& columnsOf(const std::string& table) {
  if (table == "qarn_space_rooms") return kRooms;
  if (table == "_params") return kParams;
  return kClients;
}

// A row of the table with `value` in `column` and null (a key for _params)
// everywhere else.
Row rowWith(const std::string& table, const std::string& column, const SQLiteValue& value) {
  // Cells are pushed in column order, which is what the page's column list and the digest rely on.
  // If no column is called `column`, the value is left out without an error.
  Row row;
  for (const Column& c : columnsOf(table)) {
    if (c.Name == column) {
      row.push_back(value);
    } else {
      // Rows of _params all share the key "k", also when many are staged together; the manifests
      // here name no primary key.
      row.push_back(c.Name == "key" ? Text("k") : Null());
    }
  }
  return row;
}

// Bytes whose order matters, so lost or swapped chunks change the result. Within 256 bytes each
// value occurs once, and the next block is shifted by one: byte 0 is 0, byte 1 is 7, byte 256 is
// 1792 + 1, masked to 1. The pattern repeats after 65536 bytes.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
  return bytes;
}

std::vector<Trip> trips() {
  // One MiB of ASCII followed by a two-byte character, 1048578 bytes in all.
  const std::string longText = std::string(1 << 20, 'a') + "\xc3\xa9";
  std::string everyByte;
  // The counter is an int because an unsigned char would wrap to 0 before reaching 256 and never
  // end the loop.
  for (int b = 0; b < 256; ++b) everyByte += static_cast<char>(b);
  const std::string allBytes = platform::EncodeBase64(everyByte);
  const std::string longBlob = platform::EncodeBase64(pattern(1 << 20));
  const std::string c = "sys_auth_api_clients";
  // Some expectations need working out. 9007199254740993 is 2^53 + 1, halfway between two doubles,
  // and rounds to the even one, 2^53. Real "1" is a bit pattern, the smallest subnormal, not 1.0.
  // jsonb sorts shorter keys first, keeps the last of duplicate keys and turns 1e2 into 100 but
  // leaves 1.0 alone. The envelope omits "v" for an empty value. Literals are split after \x9f
  // because the following "e" would be read as another hex digit.
  return {
      // bigint
      {c, "i", Int("0"), Int("0"), true, "0"},
      {c, "i", Int("-1"), Int("-1"), true, "-1"},
      {c, "i", Int("9223372036854775807"), Int("9223372036854775807"), true, "9223372036854775807"},
      {c, "i", Int("-9223372036854775808"), Int("-9223372036854775808"), true, "-9223372036854775808"},
      {c, "i", Int("+5"), Int("5"), true, "5"},
      {c, "i", Int("007"), Int("7"), true, "7"},
      {c, "i", Int("-0"), Int("0"), true, "0"},
      {c, "i", Null(), Null(), true, "NULL"},
      {c, "n", Int("42"), Int("42"), true, "42"},
      // smallint
      {c, "b", Int("1"), Int("1"), true, "1"},
      {c, "b", Int("32767"), Int("32767"), true, "32767"},
      {c, "b", Int("-32768"), Int("-32768"), true, "-32768"},
      {c, "b", Int("+01"), Int("1"), true, "1"},
      // double precision, reals
      {c, "r", Real("0"), Real("0"), true, "0"},
      {c, "r", Real("8000000000000000"), Real("8000000000000000"), true, "-0"},
      {c, "r", Real("3ff8000000000000"), Real("3ff8000000000000"), true, "1.5"},
      {c, "r", Real("3FF8000000000000"), Real("3ff8000000000000"), true, "1.5"},
      {c, "r", Real("03ff8000000000000"), Real("3ff8000000000000"), true, "1.5"},
      {c, "r", Real("1"), Real("1"), true, "5e-324"},
      {c, "r", Real("7fefffffffffffff"), Real("7fefffffffffffff"), true, "1.7976931348623157e+308"},
      {c, "r", Real("7ff0000000000000"), Real("7ff0000000000000"), true, "Infinity"},
      {c, "r", Real("fff0000000000000"), Real("fff0000000000000"), true, "-Infinity"},
      {c, "r", Real("7ff8000000000000"), Real("7ff8000000000000"), true, "NaN"},
      {c, "r", Real("fff8000000000000"), Real("fff8000000000000"), true, "NaN"},
      {c, "r", Real("7ff8000000000001"), Real("7ff8000000000001"), true, "NaN"},
      {c, "r", Real("7ff0000000000001"), Real("7ff0000000000001"), true, "NaN"},
      {"qarn_space_rooms", "rooms_height", Real("8000000000000000"), Real("8000000000000000"), true, "-0"},
      // double precision, integers: they come back as the nearest real
      {c, "r", Int("3"), Real("4008000000000000"), false, "3"},
      {c, "r", Int("-1"), Real("bff0000000000000"), false, "-1"},
      {c, "r", Int("0"), Real("0"), false, "0"},
      {c, "r", Int("9007199254740993"), Real("4340000000000000"), false, "9.007199254740992e+15"},
      {c, "r", Int("9223372036854775807"), Real("43e0000000000000"), false, "9.223372036854776e+18"},
      {"qarn_space_rooms", "rooms_height", Int("3"), Real("4008000000000000"), false, "3"},
      // text
      {c, "t", Text(""), Text(""), true, ""},
      {c, "t", Text("gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x9a\x80"), Text("gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x9a\x80"), true,
       "gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x9a\x80"},
      {c, "t", Text("tab\tline\nquote\"back\\\x01\x7f"), Text("tab\tline\nquote\"back\\\x01\x7f"), true,
       "tab\tline\nquote\"back\\\x01\x7f"},
      {c, "t", Text("ZEM-SQLITE-V1:{\"t\":\"integer\",\"v\":\"1\"}"),
       Text("ZEM-SQLITE-V1:{\"t\":\"integer\",\"v\":\"1\"}"), true, "ZEM-SQLITE-V1:{\"t\":\"integer\",\"v\":\"1\"}"},
      {c, "t", Text(longText), Text(longText), true, ""},
      {c, "d", Text("untyped"), Text("untyped"), true, "untyped"},
      {c, "j", Text("[\"a\",\"b\"]"), Text("[\"a\",\"b\"]"), true, "[\"a\",\"b\"]"},
      // bytea
      {c, "x", Blob(""), Blob(""), true, "\\x"},
      {c, "x", Blob("AAH/"), Blob("AAH/"), true, "\\x0001ff"},
      {c, "x", Blob("AA\r\nH/"), Blob("AAH/"), true, "\\x0001ff"},
      {c, "x", Blob(allBytes), Blob(allBytes), true, ""},
      {c, "x", Blob(longBlob), Blob(longBlob), true, ""},
      // jsonb: the text as PostgreSQL renders the stored document
      {c, "api_clients_scopes", Text("[\"backup\", \"schema:read\"]"), Text("[\"backup\", \"schema:read\"]"), true,
       "[\"backup\", \"schema:read\"]"},
      {c, "api_clients_scopes", Text("[\"backup\",\"schema:read\"]"), Text("[\"backup\", \"schema:read\"]"), false,
       "[\"backup\", \"schema:read\"]"},
      {c, "api_clients_scopes", Text("{\"b\":1,\"a\":2}"), Text("{\"a\": 2, \"b\": 1}"), false,
       "{\"a\": 2, \"b\": 1}"},
      {c, "api_clients_scopes", Text("{\"aa\": 1, \"b\": 2}"), Text("{\"b\": 2, \"aa\": 1}"), false,
       "{\"b\": 2, \"aa\": 1}"},
      {c, "api_clients_scopes", Text("{\"a\": 1, \"a\": 2}"), Text("{\"a\": 2}"), false, "{\"a\": 2}"},
      {c, "api_clients_scopes", Text("1e2"), Text("100"), false, "100"},
      {c, "api_clients_scopes", Text("1.0"), Text("1.0"), true, "1.0"},
      {c, "api_clients_scopes", Text("\"\\u00e9\""), Text("\"\xc3\xa9\""), false, "\"\xc3\xa9\""},
      {c, "api_clients_scopes", Text(" [1] "), Text("[1]"), false, "[1]"},
      {c, "api_clients_scopes", Text("null"), Text("null"), true, "null"},
      {c, "api_clients_scopes", Text("{}"), Text("{}"), true, "{}"},
      {c, "api_clients_scopes", Null(), Null(), true, "NULL"},
      // the params-JSON column: every kind through the envelope, back exactly as sent
      {"_params", "value", Int("1000"), Int("1000"), true, "ZEM-SQLITE-V1:{\"t\":\"integer\",\"v\":\"1000\"}"},
      {"_params", "value", Int("+5"), Int("+5"), true, "ZEM-SQLITE-V1:{\"t\":\"integer\",\"v\":\"+5\"}"},
      {"_params", "value", Real("3ff8000000000000"), Real("3ff8000000000000"), true,
       "ZEM-SQLITE-V1:{\"t\":\"real\",\"v\":\"3ff8000000000000\"}"},
      {"_params", "value", Real("8000000000000000"), Real("8000000000000000"), true,
       "ZEM-SQLITE-V1:{\"t\":\"real\",\"v\":\"8000000000000000\"}"},
      {"_params", "value", Real("7FF8000000000001"), Real("7FF8000000000001"), true,
       "ZEM-SQLITE-V1:{\"t\":\"real\",\"v\":\"7FF8000000000001\"}"},
      {"_params", "value", Text("{\"meta\":{\"appName\":\"QARN\"}}"), Text("{\"meta\":{\"appName\":\"QARN\"}}"), true,
       "ZEM-SQLITE-V1:{\"t\":\"text\",\"v\":\"{\\\"meta\\\":{\\\"appName\\\":\\\"QARN\\\"}}\"}"},
      {"_params", "value", Text(""), Text(""), true, "ZEM-SQLITE-V1:{\"t\":\"text\"}"},
      {"_params", "value", Text("a\0b"s), Text("a\0b"s), true, "ZEM-SQLITE-V1:{\"t\":\"text\",\"v\":\"a\\u0000b\"}"},
      {"_params", "value", Text("<>&\xe2\x80\xa8\xe2\x80\xa9\x7f\x1f\t"), Text("<>&\xe2\x80\xa8\xe2\x80\xa9\x7f\x1f\t"),
       true, "ZEM-SQLITE-V1:{\"t\":\"text\",\"v\":\"\\u003c\\u003e\\u0026\\u2028\\u2029\x7f\\u001f\\t\"}"},
      {"_params", "value", Text(longText), Text(longText), true, ""},
      {"_params", "value", Blob("AAH/"), Blob("AAH/"), true, "ZEM-SQLITE-V1:{\"t\":\"blob\",\"v\":\"AAH/\"}"},
      {"_params", "value", Blob(""), Blob(""), true, "ZEM-SQLITE-V1:{\"t\":\"blob\"}"},
      {"_params", "value", Blob("AA\r\nH/"), Blob("AA\r\nH/"), true,
       "ZEM-SQLITE-V1:{\"t\":\"blob\",\"v\":\"AA\\r\\nH/\"}"},
      {"_params", "value", Null(), Null(), true, "NULL"},
  };
}

std::string describe(const Trip& trip) {
  // Cuts the megabyte values to 60 bytes, so a failure message stays readable.
  const std::string value = trip.sent.Value.size() > 60 ? trip.sent.Value.substr(0, 60) + "..." : trip.sent.Value;
  return trip.table + "." + trip.column + " " + trip.sent.Type + " " + value;
}

// Gives each value a one-row table of its own, so a failure points to a single trip and the
// queries below return exactly one row.
TEST_F(StagingTest, RoundTripOfEachValue) {
  for (const Trip& trip : trips()) {
    SCOPED_TRACE(describe(trip));
    const std::vector<Column>& columns = columnsOf(trip.table);
    const Row sent = rowWith(trip.table, trip.column, trip.sent);
    const TableManifest manifest = Manifest(trip.table, columns, {sent});
    Feed feed({Page(trip.table, Names(columns), {sent})});
    const StagedTable staged = stageOk(manifest, feed);
    // stageOk has already recorded the failure and returned an empty result; there is no table to
    // query or drop, and the other trips still run.
    if (staged.Stage.empty()) continue;
    const std::string restoreDigest = TableDigest(trip.table, columns, {rowWith(trip.table, trip.column, trip.restored)});
    EXPECT_EQ(staged.RestoreContentSHA256, restoreDigest);
    // Compares the two outcomes rather than the digests, so a trip marked false fails if the
    // digests unexpectedly agree.
    EXPECT_EQ(staged.RestoreContentSHA256 == manifest.ContentSHA256, trip.sameDigest);
    if (!trip.stored.empty()) {
      // Without coalesce a stored NULL would reach the comparison only through the helper's own
      // mark; here the query itself yields the text.
      EXPECT_EQ(OneText("SELECT coalesce(" + pgstore::QuoteIdentifier(trip.column) + "::text, 'NULL') FROM " +
                        Qualified(staged.Stage)),
                trip.stored);
    }
    // Chosen by the restored type, so integers sent to a double precision column are checked too.
    // _params is left out because its column holds envelope text, which float8send cannot take.
    if (trip.restored.Type == "real" && trip.table != "_params") {
      // The stored bit pattern itself: NaN payloads and signs are kept too.
      const std::string bits = std::string(16 - trip.restored.Value.size(), '0') + trip.restored.Value;
      // Printed as text, each NaN is just "NaN", so the bits are compared instead. float8send
      // gives eight bytes, most significant first, shown as 16 lower-case hex digits: restored "1"
      // is padded to 0000000000000001. Restored reals outside _params must therefore be lower case
      // and at most 16 digits long.
      EXPECT_EQ(OneText("SELECT float8send(" + pgstore::QuoteIdentifier(trip.column) + ")::text FROM " +
                        Qualified(staged.Stage)),
                "\\x" + bits);
    }
    // Dropped in each round, since TearDown fails the test if a stage table is left.
    drop(staged);
  }
}

// Stages the same trips again, now as many rows per table, to cover page boundaries and the mixing
// of values within one COPY, first from plain pages and then from typed ones.
TEST_F(StagingTest, RoundTripOfWholeTablesOverManyPages) {
  for (const std::string table : {"sys_auth_api_clients", "qarn_space_rooms", "_params"}) {
    SCOPED_TRACE(table);
    std::vector<Row> sent;
    std::vector<Row> restored;
    for (const Trip& trip : trips()) {
      if (trip.table != table) continue;
      // Both lists grow together in trip order; the digest depends on row order, so they must stay
      // in step.
      sent.push_back(rowWith(table, trip.column, trip.sent));
      restored.push_back(rowWith(table, trip.column, trip.restored));
    }
    const std::vector<Column>& columns = columnsOf(table);
    const TableManifest manifest = Manifest(table, columns, sent);
    std::vector<std::size_t> sizes;
    // Pages of five rows with the rest in the last one. Taking the minimum also keeps the unsigned
    // `left` from wrapping below zero: the 14 _params rows give 5, 5, 4.
    for (std::size_t left = sent.size(); left > 0; left -= std::min<std::size_t>(left, 5)) {
      sizes.push_back(std::min<std::size_t>(left, 5));
    }
    // Adds an empty page after the first: 5, 5, 4 becomes 5, 0, 5, 4, so staging has to go on past
    // a page without rows. The two rows of qarn_space_rooms become 2, 0, where the empty page is
    // the last. The insert needs at least one size, hence at least one trip per table.
    sizes.insert(sizes.begin() + 1, 0);
    Feed feed(Pages(manifest, sent, sizes));
    const StagedTable staged = stageOk(manifest, feed);
    EXPECT_EQ(staged.RestoreContentSHA256, TableDigest(table, columns, restored));
    // Each page was asked for exactly once, the empty one included, with no request past the end.
    EXPECT_EQ(feed.cursors().size(), sizes.size());
    drop(staged);
    // Typed pages of the same values stage the same content.
    Feed typedFeed(Pages(manifest, sent, sizes));
    // This takes a feed of its own because a Feed picks pages by the number of cursors recorded so
    // far; the used one would answer "no more pages" at once.
    const StagedTable typed = stageTypedOk(manifest, typedFeed);
    // `staged` still holds its digest although its table is already dropped.
    EXPECT_EQ(typed.RestoreContentSHA256, staged.RestoreContentSHA256);
    drop(typed);
  }
}

}  // namespace
}  // namespace stagetest
