// Table hashing against plain SHA-256 of the same canonical bytes: three kinds
// of page and one large text value. The last lines print, for each pair, how
// much longer hashing takes than plain SHA-256 of its stream.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "internal/platform/base64.h"
#include "internal/platform/numbers.h"
#include "internal/platform/sha256.h"
#include "internal/protocol/hash.h"

namespace {

using protocol::Column;
using protocol::Row;
using protocol::SQLiteValue;

constexpr int kRows = 1000;

// A generated page together with what the benchmarks need for their rates: `values` counts the
// cells of all rows, and the length of `stream` is the byte count used for both hashing and plain
// SHA-256.
struct Table {
  std::string name;
  std::vector<Column> columns;
  std::vector<Row> rows;
  std::size_t values = 0;
  std::string stream;  // the canonical bytes the table hasher digests
};

// Most significant byte first, whatever the machine's byte order: 258 becomes six zero bytes, then
// 01 and 02.
void appendUint64(std::string& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(value >> shift);
}

// The length in front keeps neighbouring strings apart: without it "ab", "c" and "a", "bc" would
// give the same bytes.
void appendFrame(std::string& out, std::string_view bytes) {
  appendUint64(out, bytes.size());
  out.append(bytes);
}

// The canonical stream of one value, built independently of the hasher.
void appendValue(std::string& out, const SQLiteValue& value) {
  // Each value starts with a tag byte for its type, so a null, which has no further bytes, differs
  // from an empty text, which has a length of zero. Numbers have a fixed eight bytes and need no
  // length.
  if (value.Type == "null") {
    out += '\x00';
  } else if (value.Type == "integer") {
    out += '\x01';
    appendUint64(out, static_cast<std::uint64_t>(platform::ParseInt(value.Value).value()));
  } else if (value.Type == "real") {
    out += '\x02';
    // A real is held as the hex of its 64-bit pattern, so the bits go into the stream without
    // passing through decimal text.
    appendUint64(out, platform::ParseHexUint64(value.Value).value());
  } else if (value.Type == "text") {
    out += '\x03';
    appendFrame(out, value.Value);
  } else {
    out += '\x04';
    // The stream holds the decoded bytes and their length, not the base64 text the value is
    // carried in.
    appendFrame(out, platform::DecodeBase64(value.Value).value());
  }
}

std::string randomText(std::mt19937_64& rng, std::size_t length) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789,.-";
  std::string text(length, ' ');
  // The -1 leaves out the array's terminating NUL, which would otherwise turn up as a letter.
  for (char& c : text) c = kLetters[rng() % (sizeof kLetters - 1)];
  return text;
}

std::string randomBytes(std::mt19937_64& rng, std::size_t length) {
  std::string bytes(length, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

SQLiteValue integer(std::int64_t n) { return {"integer", std::to_string(n)}; }
SQLiteValue real(double d) { return {"real", platform::FormatHex(std::bit_cast<std::uint64_t>(d))}; }
SQLiteValue text(std::string t) { return {"text", std::move(t)}; }

// Builds the rows, then feeds the same values to two places: the stream written here and the
// protocol's hasher. The number of names must match the number of values `makeRow` returns, which
// is not compared here.
Table makeTable(std::string name, std::vector<std::string> columnNames, Row (*makeRow)(std::mt19937_64&, int)) {
  Table table;
  table.name = std::move(name);
  for (std::size_t i = 0; i < columnNames.size(); ++i) {
    Column column;
    column.CID = static_cast<std::int64_t>(i);
    column.Name = columnNames[i];
    table.columns.push_back(column);
  }
  // The fixed seed gives the same rows on every run, so results of separate runs concern the same
  // bytes.
  std::mt19937_64 rng(42);
  for (int i = 0; i < kRows; ++i) table.rows.push_back(makeRow(rng, i));

  // The order must be that of NewTableHasher: domain tag, table name, column names, each framed.
  // The values follow row by row with no mark between rows.
  appendFrame(table.stream, protocol::kTableDomainTag);
  appendFrame(table.stream, table.name);
  for (const Column& column : table.columns) appendFrame(table.stream, column.Name);
  protocol::Hasher hasher = protocol::NewTableHasher(table.name, table.columns);
  for (const Row& row : table.rows) {
    for (const SQLiteValue& value : row) {
      appendValue(table.stream, value);
      if (!protocol::HashSQLiteValue(hasher, value)) std::abort();
      ++table.values;
    }
  }
  // Equal digests show that both sides of a ratio cover the same bytes. A change to the canonical
  // encoding must be made in appendValue too, or the program aborts here before timing the table.
  if (protocol::SumHex(hasher) != platform::DigestHex(platform::Sha256Of(table.stream))) {
    std::fprintf(stderr, "canonical stream of %s does not match the table digest\n", table.name.c_str());
    std::abort();
  }
  return table;
}

// The braced list is evaluated left to right, which fixes the order of the draws from `rng`.
// Reordering or adding a draw changes the data after it. Names have 12 to 35 characters,
// descriptions 40 to 119, and icons 16 to 63 bytes before base64.
Row mixedRow(std::mt19937_64& rng, int i) {
  return {integer(i),
          text(randomText(rng, 12 + rng() % 24)),
          real(static_cast<double>(rng() % 100000) / 100.0),
          {"null", ""},
          integer(static_cast<std::int64_t>(rng() % 2)),
          text(randomText(rng, 40 + rng() % 80)),
          {"blob", platform::EncodeBase64(randomBytes(rng, 16 + rng() % 48))},
          integer(1700000000 + static_cast<std::int64_t>(rng() % 100000000))};
}

// About 1 to 2 KiB of body and 150 to 249 characters of summary per row, so the bytes of text far
// outweigh tags and lengths.
Row textRow(std::mt19937_64& rng, int i) {
  return {integer(i), text(randomText(rng, 1024 + rng() % 1024)), text(randomText(rng, 150 + rng() % 100))};
}

// Keys, references, flags, counters, timestamps and signed amounts.
Row integerRow(std::mt19937_64& rng, int i) {
  // Draws from 0 to below - 1. The signed column subtracts 1,000,000 from a draw below 2,000,000
  // and so runs from -1,000,000 to 999,999; the last column takes all 64 bits and may be negative.
  const auto draw = [&](std::int64_t below) { return static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(below)); };
  return {integer(1'000'000 + i),       integer(draw(100'000)),
          integer(draw(2)),             integer(draw(1'000)),
          integer(1'700'000'000 + draw(100'000'000)),
          integer(1'700'000'000'000 + draw(100'000'000'000)),
          integer(draw(2'000'000) - 1'000'000),
          integer(static_cast<std::int64_t>(rng()))};
}

// Built on first use and then shared. The benchmarks call it before their timed loop, so
// generating the table is not measured.
const Table& mixedTable() {
  static const Table table = makeTable("qarn_space_rooms", {"id", "name", "area", "note", "active", "description", "icon", "updated"}, mixedRow);
  return table;
}
const Table& textTable() {
  static const Table table = makeTable("qarn_documents", {"id", "body", "summary"}, textRow);
  return table;
}
const Table& integerTable() {
  static const Table table = makeTable("qarn_counters", {"id", "a", "b", "c", "d", "e", "f", "g"}, integerRow);
  return table;
}

void setCounters(benchmark::State& state, std::size_t bytes, std::size_t values) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  // The library multiplies this per-iteration count by the iterations and divides by the time, so
  // `values` must be the count of a single pass.
  state.counters["values/s"] =
      benchmark::Counter(static_cast<double>(values), benchmark::Counter::kIsIterationInvariantRate);
}

// Creating the hasher, with the table name and columns, is inside the loop because those bytes are
// part of the stream that plain SHA-256 digests too.
void tableHash(benchmark::State& state, const Table& table) {
  for (auto _ : state) {
    protocol::Hasher hasher = protocol::NewTableHasher(table.name, table.columns);
    for (const Row& row : table.rows) {
      for (const SQLiteValue& value : row) {
        if (!protocol::HashSQLiteValue(hasher, value)) state.SkipWithError("value refused");
      }
    }
    benchmark::DoNotOptimize(protocol::SumHex(hasher));
  }
  setCounters(state, table.stream.size(), table.values);
}

// The whole stream goes in with one Write, and the digest is turned into hex as SumHex does, so
// the two sides differ in how the bytes are produced and fed.
void plainSha256(benchmark::State& state, const std::string& bytes, std::size_t values) {
  for (auto _ : state) {
    platform::Sha256 hasher;
    hasher.Write(bytes);
    benchmark::DoNotOptimize(platform::DigestHex(hasher.Sum()));
  }
  setCounters(state, bytes.size(), values);
}

void BM_TableHash_Mixed(benchmark::State& state) { tableHash(state, mixedTable()); }
void BM_PlainSha256_Mixed(benchmark::State& state) { plainSha256(state, mixedTable().stream, mixedTable().values); }
void BM_TableHash_TextHeavy(benchmark::State& state) { tableHash(state, textTable()); }
void BM_PlainSha256_TextHeavy(benchmark::State& state) { plainSha256(state, textTable().stream, textTable().values); }
void BM_TableHash_IntegerHeavy(benchmark::State& state) { tableHash(state, integerTable()); }
void BM_PlainSha256_IntegerHeavy(benchmark::State& state) {
  plainSha256(state, integerTable().stream, integerTable().values);
}

const SQLiteValue& largeText() {
  static const SQLiteValue value = [] {
    std::mt19937_64 rng(7);
    return text(randomText(rng, 64 * 1024));
  }();
  return value;
}

// This hasher has no table header. It takes the tag and length as well, 9 bytes beyond the 65,536
// of text that the plain benchmark digests; both report their rate on the text alone.
void BM_HashText_64KiB(benchmark::State& state) {
  const SQLiteValue& value = largeText();
  for (auto _ : state) {
    protocol::Hasher hasher;
    if (!protocol::HashSQLiteValue(hasher, value)) state.SkipWithError("value refused");
    benchmark::DoNotOptimize(protocol::SumHex(hasher));
  }
  setCounters(state, value.Value.size(), 1);
}

void BM_PlainSha256_64KiB(benchmark::State& state) { plainSha256(state, largeText().Value, 1); }

// The function names become the run names that RatioReporter looks up as strings, so a renamed
// benchmark must be renamed in `kPairs` as well.
BENCHMARK(BM_TableHash_Mixed);
BENCHMARK(BM_PlainSha256_Mixed);
BENCHMARK(BM_TableHash_TextHeavy);
BENCHMARK(BM_PlainSha256_TextHeavy);
BENCHMARK(BM_TableHash_IntegerHeavy);
BENCHMARK(BM_PlainSha256_IntegerHeavy);
BENCHMARK(BM_HashText_64KiB);
BENCHMARK(BM_PlainSha256_64KiB);

// The console report, then one ratio line per pair of hashing and plain
// SHA-256 (of the medians when repeated).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if ((run.run_type == Run::RT_Iteration || median) && !run.error_occurred) {
        // With repetitions the single runs are reported before their aggregates. The run name
        // carries no aggregate suffix, so the median overwrites them under the same key; without
        // repetitions the one run stays.
        times_[run.run_name.str()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    static constexpr struct Pair {
      const char* label;
      const char* hashing;
      const char* plain;
    } kPairs[] = {
        {"mixed page", "BM_TableHash_Mixed", "BM_PlainSha256_Mixed"},
        {"text-heavy page", "BM_TableHash_TextHeavy", "BM_PlainSha256_TextHeavy"},
        {"integer-heavy page", "BM_TableHash_IntegerHeavy", "BM_PlainSha256_IntegerHeavy"},
        {"64 KiB text value", "BM_HashText_64KiB", "BM_PlainSha256_64KiB"},
    };
    for (const Pair& pair : kPairs) {
      const auto hashing = times_.find(pair.hashing);
      const auto plain = times_.find(pair.plain);
      // A pair is left out when a filter or an error kept either half from being recorded.
      if (hashing == times_.end() || plain == times_.end()) continue;
      // Above 1 means hashing is slower: 12 against 10 prints 1.200. Both times must be in the
      // same unit, as they are with the default one.
      std::printf("%-20s hashing / plain SHA-256 time: %.3f\n", pair.label, hashing->second / plain->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has already taken the library's own flags out of argv, so whatever is left is
  // unknown and ends the run with status 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
