// JsonbText held against the real server: for every case of jsonb_cases.h and
// for thousands of generated documents, the text JsonbText computes is the
// text `::jsonb::text` gives, and a document JsonbText refuses as not JSON,
// PostgreSQL refuses as well.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <map>

#include "cmd/qarn-stage/jsonb_text.h"
#include "internal/pgstore/schema.h"
#include "tests/cmd/jsonb_cases.h"
#include "tests/integration/pg_support.h"

namespace cmdtest {
namespace {

// PostgreSQL's jsonb text of each document, in order; nullopt where the server refuses it.
std::vector<std::optional<std::string>> serverTexts(pgclient::Pool& pool, const std::vector<std::string>& documents) {
  // Each document gets a statement of its own, so a refused one fails alone and the others still
  // get their text. The result keeps one entry per document, which lets callers compare by index.
  std::vector<std::optional<std::string>> texts;
  for (const std::string& document : documents) {
    auto rows = pool.Query(platform::Context::Background(),
                           "SELECT (" + pgstore::quoteLiteral(document) + ")::jsonb::text");
    std::optional<std::string> text;
    // A refusal can show as a failed query or as a missing first row, and both leave the entry
    // empty. The outer cast to text in the query is what lets the value be read as a string here.
    if (rows && rows->Next()) text = std::get<std::string>(rows->Values().at(0));
    texts.push_back(text);
  }
  return texts;
}

// The same for documents that the server all takes, in one query.
std::vector<std::string> serverTextsAtOnce(pgclient::Pool& pool, const std::vector<std::string>& documents) {
  // One refused document would fail the whole statement, so callers pass only documents that jsonb
  // accepts. Each literal travels with its index, because SQL promises no row order without the
  // ORDER BY on it.
  std::string values;
  for (std::size_t i = 0; i < documents.size(); ++i) {
    values += (i ? "," : "") + ("(" + std::to_string(i) + "," + pgstore::quoteLiteral(documents[i]) + ")");
  }
  auto rows = pool.Query(platform::Context::Background(),
                         "SELECT d::jsonb::text FROM (VALUES " + values + ") AS v (i, d) ORDER BY i");
  EXPECT_TRUE(rows.has_value()) << pgtest::ErrorOf(rows);
  std::vector<std::string> texts;
  while (rows && rows->Next()) texts.push_back(std::get<std::string>(rows->Values().at(0)));
  // Next also returns false when reading breaks off, so the loop's end does not prove that all
  // rows came. Err tells the two apart.
  EXPECT_TRUE(rows && rows->Err().has_value());
  return texts;
}

// Random documents of every construct, with distinct keys in each object.
class Documents {
 public:
  // The seed makes a run repeatable with the same build. Another standard library or compiler may
  // give other documents, since neither the distribution's algorithm nor the order in which the
  // operands of + are evaluated is fixed by the language.
  explicit Documents(unsigned seed) : random_(seed) {}

  std::string Next() { return blank() + value(0) + blank(); }

 private:
  // Both bounds of the distribution are inclusive, hence n - 1. The argument must be at least 1,
  // because 0 would wrap around to the largest size_t.
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
  std::string blank() {
    // The empty string stands here three times, so three picks in seven add nothing. The rest is
    // whitespace that JSON allows between tokens.
    static const char* const kBlanks[] = {"", "", "", " ", "\n", "\t ", "\r\n"};
    return kBlanks[below(std::size(kBlanks))];
  }
  // Gives between one and the given number of digits. The first may be 0, so this is used only
  // after a leading digit or a decimal point.
  std::string digits(std::size_t most) {
    std::string out;
    for (std::size_t n = 1 + below(most); n > 0; --n) out += static_cast<char>('0' + below(10));
    return out;
  }
  std::string number() {
    std::string out = below(3) == 0 ? "-" : "";
    // JSON forbids leading zeros: the integer part is a lone 0, or a digit from 1 to 9 with up to
    // 12 more behind it.
    out += below(4) == 0 ? "0" : std::to_string(1 + below(9)) + (below(2) ? digits(12) : "");
    if (below(2)) out += "." + digits(8);
    if (below(3) == 0) {
      static const char* const kMarks[] = {"e", "E", "e+", "e-", "E-"};
      // The exponent stays below 40, which keeps every number far inside numeric's range: at most
      // 13 + 39 = 52 digits before the point and 8 + 39 = 47 after it.
      out += kMarks[below(std::size(kMarks))] + std::to_string(below(40));
    }
    return out;
  }
  std::string string() {
    // Each piece is a whole character or a whole escape, with the surrogate pair kept as one, so
    // any sequence of them is a valid JSON string. The escape for the zero character is left out
    // because jsonb refuses it.
    static const char* const kPieces[] = {"a",      "Z",       "0",      " ",      "\\\"",   "\\\\",  "\\/",
                                          "\\b",    "\\f",     "\\n",    "\\r",    "\\t",    "\\u0001", "\\u001F",
                                          "\\u00e9", "\\u20AC", "\\ud83d\\ude00", "\xc3\xa9", "\xf0\x9f\x98\x80",
                                          "\x7f",   "<",       "'",      "\\u0041", "\\u007f", "%",     "key"};
    std::string out = "\"";
    for (std::size_t n = below(6); n > 0; --n) out += kPieces[below(std::size(kPieces))];
    return out + "\"";
  }
  std::string value(int depth) {
    // From depth 4 on only scalars are drawn, which ends the recursion: arrays and objects nest at
    // most four deep.
    const std::size_t kind = depth >= 4 ? below(4) : below(6);
    switch (kind) {
      case 0: return number();
      case 1: return string();
      case 2: {
        static const char* const kWords[] = {"true", "false", "null"};
        return kWords[below(3)];
      }
      case 3: return number();
      case 4: {
        std::string out = "[" + blank();
        for (std::size_t n = below(5), i = 0; i < n; ++i) out += (i ? "," + blank() : "") + value(depth + 1) + blank();
        return out + "]";
      }
      default: {
        // Distinct once decoded: "\u0041" and "A" are one key.
        std::map<std::string, std::string> keys;
        for (std::size_t n = below(6); n > 0; --n) {
          const std::string key = string();
          // The string's jsonb text serves as the map key, so of two spellings of one key the
          // first stays and emplace drops the second. An object can therefore have fewer keys than
          // were drawn.
          keys.emplace(std::string(*decoded_.Of(key)), key);
        }
        std::vector<std::string> order;
        for (const auto& [decoded, key] : keys) order.push_back(key);
        // The map hands the keys out sorted by their decoded text. Shuffling them leaves JsonbText
        // real ordering to do.
        std::shuffle(order.begin(), order.end(), random_);
        std::string out = "{" + blank();
        for (std::size_t i = 0; i < order.size(); ++i) {
          out += (i ? "," + blank() : "") + order[i] + blank() + ":" + blank() + value(depth + 1) + blank();
        }
        return out + "}";
      }
    }
  }

  std::mt19937 random_;
  qarnstage::JsonbText decoded_;
};

class JsonbTextServer : public testing::Test {
 protected:
  void SetUp() override { QARN_REQUIRE_PG(); }
};

TEST_F(JsonbTextServer, TheCasesAreWhatTheServerMakesOfThem) {
  const std::vector<JsonbCase> cases = JsonbCases();
  std::vector<std::string> documents;
  for (const JsonbCase& c : cases) documents.push_back(c.document);
  auto pool = pgtest::NewPool("qarn_test_jsonb_text");
  // The cases include documents the server refuses, so they are sent one by one and not in a
  // single query.
  const auto texts = serverTexts(*pool, documents);
  qarnstage::JsonbText jsonb;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].document);
    auto ours = jsonb.Of(cases[i].document);
    if (cases[i].refusal.empty()) {
      ASSERT_TRUE(texts[i].has_value()) << "the server refuses it";
      ASSERT_TRUE(ours.has_value()) << ours.error().message();
      EXPECT_EQ(*ours, *texts[i]);
    } else {
      EXPECT_FALSE(ours.has_value());
      // Refused by JsonbText does not mean refused by the server: with a duplicate key the server
      // takes the document and drops a member, and serverHolds marks those cases.
      EXPECT_EQ(texts[i].has_value(), cases[i].serverHolds) << texts[i].value_or("");
    }
  }
}

TEST_F(JsonbTextServer, GeneratedDocumentsComeOutAsTheServerWritesThem) {
  Documents generate(20240611);
  std::vector<std::string> documents;
  for (int i = 0; i < 3000; ++i) documents.push_back(generate.Next());
  auto pool = pgtest::NewPool("qarn_test_jsonb_text");
  const auto texts = serverTextsAtOnce(*pool, documents);
  // The loop below indexes both vectors, so a short answer has to end the test here.
  ASSERT_EQ(texts.size(), documents.size());
  qarnstage::JsonbText jsonb;
  int changed = 0;
  for (std::size_t i = 0; i < documents.size(); ++i) {
    SCOPED_TRACE(documents[i]);
    auto ours = jsonb.Of(documents[i]);
    ASSERT_TRUE(ours.has_value()) << ours.error().message();
    EXPECT_EQ(*ours, texts[i]);
    changed += *ours == documents[i] ? 0 : 1;
  }
  // Most documents change form: the comparison is not of texts left alone.
  EXPECT_GT(changed, 2000);
}

}  // namespace
}  // namespace cmdtest
