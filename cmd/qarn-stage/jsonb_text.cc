/*
 * Rewrites a JSON document as the text PostgreSQL's jsonb would show, and fails where jsonb would
 * refuse it or drop a key. Of() resets the buffers, parse() builds a flat list of nodes, and
 * render() writes them out. Both passes are loops with their own stacks, so deep nesting does not
 * use up the call stack. Keys, strings and numbers lie decoded in strings_ and are referred to by
 * offset, since that buffer may move as it grows. The returned view points into out_ and holds
 * only until the next call.
 */
#include "cmd/qarn-stage/jsonb_text.h"

#include <algorithm>
#include <cstdint>

#include "internal/platform/numbers.h"
#include "internal/platform/text.h"

namespace qarnstage {
namespace {

// numeric's limits: digits after the point, and before it (weight 32767 in base 10000).
constexpr std::int64_t kMaxScale = 0x3FFF;
// A weight of 32767 means 32768 groups of four decimal digits, which is 131072 digits before the
// point.
constexpr std::int64_t kMaxIntegerDigits = (0x7FFF + 1) * 4;
// An exponent read no further than this is already beyond both limits.
constexpr std::int64_t kExponentCap = 1'000'000'000;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// jsonb's order of an object's keys.
bool keyBefore(std::string_view a, std::string_view b) {
  // Length decides before content, so "b" comes before "aa".
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;  // bytewise, as unsigned bytes
}

std::string shortened(std::string_view text) {
  constexpr std::size_t kShown = 40;
  if (text.size() <= kShown) return std::string(text);
  return std::string(text.substr(0, kShown)) + "...";
}

}  // namespace

platform::Result<std::string_view> JsonbText::Of(std::string_view document) {
  doc_ = document;
  pos_ = 0;
  // An earlier call may have failed halfway and left open containers and pending children behind,
  // so every buffer is emptied, not just the output.
  nodes_.clear();
  children_.clear();
  pending_.clear();
  open_.clear();
  strings_.clear();
  out_.clear();
  QARN_TRY(parse());
  render();
  return std::string_view(out_);
}

platform::Result<void> JsonbText::parse() {
  // The state says what may come next. The First... states exist because a closing bracket is
  // allowed right after the opening one but not after a comma: "[]" passes and "[1,]" fails.
  enum class Next { Value, FirstElement, FirstMember, Member, After };
  Next next = Next::Value;
  for (;;) {
    skipBlanks();
    // At the end of the text c is a zero byte, which matches none of the expected characters, so a
    // truncated document falls into the error branches.
    const char c = pos_ < doc_.size() ? doc_[pos_] : '\0';
    switch (next) {
      case Next::FirstElement:
        if (c == ']') {
          ++pos_;
          QARN_TRY(closeContainer());
          next = Next::After;
          continue;
        }
        [[fallthrough]];
      case Next::Value: {
        QARN_TRY(openValue());
        // openValue adds exactly one node when it succeeds, so the last node is the value just
        // read.
        const Kind opened = nodes_.back().kind;
        next = opened == Kind::Array ? Next::FirstElement : opened == Kind::Object ? Next::FirstMember : Next::After;
        continue;
      }
      case Next::FirstMember:
        if (c == '}') {
          ++pos_;
          QARN_TRY(closeContainer());
          next = Next::After;
          continue;
        }
        [[fallthrough]];
      case Next::Member: {
        if (c != '"') return platform::Fail(notJSON("expected a key"));
        // Held only until addNode copies it into the member's node, so keys of nested objects may
        // overwrite it later.
        QARN_ASSIGN_OR_RETURN(key_, parseString());
        skipBlanks();
        if (pos_ >= doc_.size() || doc_[pos_] != ':') return platform::Fail(notJSON("expected \":\""));
        ++pos_;
        next = Next::Value;
        continue;
      }
      case Next::After: {
        if (open_.empty()) {
          if (pos_ == doc_.size()) return {};
          return platform::Fail(notJSON("text after the value"));
        }
        const bool object = nodes_[open_.back().node].kind == Kind::Object;
        if (c == ',') {
          ++pos_;
          next = object ? Next::Member : Next::Value;
          continue;
        }
        if (c == (object ? '}' : ']')) {
          ++pos_;
          QARN_TRY(closeContainer());
          continue;
        }
        return platform::Fail(notJSON(object ? "expected \",\" or \"}\"" : "expected \",\" or \"]\""));
      }
    }
  }
}

// One value at pos_: a scalar whole, or the opening of an array or object.
platform::Result<void> JsonbText::openValue() {
  if (pos_ >= doc_.size()) return platform::Fail(notJSON("expected a value"));
  const char c = doc_[pos_];
  if (c == '[' || c == '{') {
    ++pos_;
    const std::size_t node = addNode(c == '[' ? Kind::Array : Kind::Object, {});
    // addNode has already put this container among its parent's pending children. Taking the size
    // of pending_ only now makes pendingFrom the start of the container's own children.
    open_.push_back({node, pending_.size()});
    return {};
  }
  if (c == '"') {
    QARN_ASSIGN_OR_RETURN(const Span text, parseString());
    addNode(Kind::String, text);
    return {};
  }
  if (c == '-' || isDigit(c)) {
    QARN_ASSIGN_OR_RETURN(const Span text, parseNumber());
    addNode(Kind::Number, text);
    return {};
  }
  const struct {
    std::string_view word;
    Kind kind;
  } literals[] = {{"true", Kind::True}, {"false", Kind::False}, {"null", Kind::Null}};
  for (const auto& literal : literals) {
    // The character after the word is not looked at here; in "truex" the "x" is refused by the
    // After state.
    if (doc_.substr(pos_, literal.word.size()) == literal.word) {
      pos_ += literal.word.size();
      addNode(literal.kind, {});
      return {};
    }
  }
  return platform::Fail(notJSON("expected a value"));
}

std::size_t JsonbText::addNode(Kind kind, Span text) {
  // Asks about the innermost open container. The root finds none, so it gets no key and never
  // enters pending_.
  const bool member = !open_.empty() && nodes_[open_.back().node].kind == Kind::Object;
  nodes_.push_back({kind, member ? key_ : Span{}, text, {}});
  const std::size_t node = nodes_.size() - 1;
  if (!open_.empty()) pending_.push_back(node);
  return node;
}

platform::Result<void> JsonbText::closeContainer() {
  const Open open = open_.back();
  open_.pop_back();
  // Inner containers remove their own children when they close, so from pendingFrom on only this
  // container's direct children remain.
  const auto first = pending_.begin() + static_cast<std::ptrdiff_t>(open.pendingFrom);
  if (nodes_[open.node].kind == Kind::Object) {
    std::stable_sort(first, pending_.end(),
                     [&](std::size_t a, std::size_t b) { return keyBefore(bytes(nodes_[a].key), bytes(nodes_[b].key)); });
    // Sorting has put equal keys side by side, so comparing neighbours finds every duplicate.
    // jsonb would silently keep just the last one; here the document fails instead.
    const auto twice = std::adjacent_find(first, pending_.end(), [&](std::size_t a, std::size_t b) {
      return bytes(nodes_[a].key) == bytes(nodes_[b].key);
    });
    if (twice != pending_.end()) {
      return platform::Fail("jsonb drops duplicate key " + platform::Quote(bytes(nodes_[*twice].key)));
    }
  }
  // Moves the children into one unbroken run of children_. For [1,[2,3]] the nodes are 0 to 4 and
  // pending_ holds 1,2,3,4 when the inner array closes: it takes 3,4 as the run at 0, then the
  // outer one takes 1,2 as the run at 2.
  nodes_[open.node].children = {children_.size(), static_cast<std::size_t>(pending_.end() - first)};
  children_.insert(children_.end(), first, pending_.end());
  pending_.resize(open.pendingFrom);
  return {};
}

// The decoded bytes of the string at pos_ (its opening quote), appended to strings_.
platform::Result<JsonbText::Span> JsonbText::parseString() {
  ++pos_;
  Span span{strings_.size(), 0};
  for (;;) {
    const std::size_t start = pos_;
    // Plain bytes are copied as one run up to a quote, a backslash or a control character. Without
    // the unsigned cast, bytes from 0x80 up could be negative and UTF-8 text would be taken for
    // control characters.
    while (pos_ < doc_.size() && doc_[pos_] != '"' && doc_[pos_] != '\\' &&
           static_cast<unsigned char>(doc_[pos_]) >= 0x20) {
      ++pos_;
    }
    strings_.append(doc_.substr(start, pos_ - start));
    if (pos_ >= doc_.size()) return platform::Fail(notJSON("unterminated string"));
    if (doc_[pos_] == '"') break;
    if (doc_[pos_] != '\\') return platform::Fail(notJSON("unescaped control character in a string"));
    QARN_TRY(parseEscape());
  }
  ++pos_;
  span.size = strings_.size() - span.at;
  return span;
}

// The escape at pos_ (its backslash), decoded onto strings_.
platform::Result<void> JsonbText::parseEscape() {
  if (pos_ + 1 >= doc_.size()) return platform::Fail(notJSON("unterminated string"));
  const char e = doc_[pos_ + 1];
  pos_ += 2;
  switch (e) {
    case '"':
    case '\\':
    case '/':
      strings_ += e;
      return {};
    case 'b':
      strings_ += '\b';
      return {};
    case 'f':
      strings_ += '\f';
      return {};
    case 'n':
      strings_ += '\n';
      return {};
    case 'r':
      strings_ += '\r';
      return {};
    case 't':
      strings_ += '\t';
      return {};
    case 'u':
      break;
    default:
      // Steps back so that the error names the byte of the backslash.
      pos_ -= 2;
      return platform::Fail(notJSON("invalid escape"));
  }
  const auto unit = [this]() -> platform::Result<char32_t> {
    char32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = pos_ < doc_.size() ? platform::HexDigitValue(doc_[pos_]) : -1;
      if (digit < 0) return platform::Fail(notJSON("\\u needs four hexadecimal digits"));
      value = value * 16 + static_cast<char32_t>(digit);
      ++pos_;
    }
    return value;
  };
  QARN_ASSIGN_OR_RETURN(char32_t rune, unit());
  // PostgreSQL text cannot contain a zero byte, so this valid JSON escape gets its own message
  // instead of "not JSON".
  if (rune == 0) return platform::Fail("jsonb cannot hold the escape \\u0000");
  if (rune >= 0xDC00 && rune <= 0xDFFF) return platform::Fail(notJSON("low surrogate without a high one"));
  if (rune >= 0xD800 && rune <= 0xDBFF) {
    if (doc_.substr(pos_, 2) != "\\u") return platform::Fail(notJSON("high surrogate without a low one"));
    pos_ += 2;
    QARN_ASSIGN_OR_RETURN(const char32_t low, unit());
    if (low < 0xDC00 || low > 0xDFFF) return platform::Fail(notJSON("high surrogate without a low one"));
    rune = 0x10000 + ((rune - 0xD800) << 10) + (low - 0xDC00);
  }
  platform::AppendUtf8(strings_, rune);
  return {};
}

// The number at pos_ as numeric writes it, appended to strings_: the digits
// with the point moved by the exponent, no leading zeros, and as many digits
// after the point as the input's scale gives (its fraction digits less the
// exponent, at least 0).
platform::Result<JsonbText::Span> JsonbText::parseNumber() {
  const std::size_t start = pos_;
  const bool negative = doc_[pos_] == '-';
  if (negative) ++pos_;
  const auto digits = [this] {
    const std::size_t from = pos_;
    while (pos_ < doc_.size() && isDigit(doc_[pos_])) ++pos_;
    return doc_.substr(from, pos_ - from);
  };
  if (pos_ >= doc_.size() || !isDigit(doc_[pos_])) return platform::Fail(notJSON("expected a digit"));
  // A leading zero stands alone in JSON, so only one character is taken; in "01" the "1" is then
  // refused as text after the value.
  const std::string_view whole = doc_[pos_] == '0' ? doc_.substr(pos_++, 1) : digits();
  std::string_view fraction;
  if (pos_ < doc_.size() && doc_[pos_] == '.') {
    ++pos_;
    fraction = digits();
    if (fraction.empty()) return platform::Fail(notJSON("expected a digit after \".\""));
  }
  std::int64_t exponent = 0;
  if (pos_ < doc_.size() && (doc_[pos_] == 'e' || doc_[pos_] == 'E')) {
    ++pos_;
    const bool below = pos_ < doc_.size() && doc_[pos_] == '-';
    if (pos_ < doc_.size() && (doc_[pos_] == '-' || doc_[pos_] == '+')) ++pos_;
    const std::string_view written = digits();
    if (written.empty()) return platform::Fail(notJSON("expected a digit in the exponent"));
    // The cap is applied at each digit, so an exponent of any length stays within 64 bits.
    for (const char d : written) exponent = std::min(kExponentCap, exponent * 10 + (d - '0'));
    if (below) exponent = -exponent;
  }

  const auto size = static_cast<std::int64_t>(whole.size() + fraction.size());
  // Reads whole and fraction as one row of digits, with zeros on both sides of it, so moving the
  // point needs no copying.
  const auto digit = [&](std::int64_t i) -> char {
    if (i < 0 || i >= size) return '0';
    const auto at = static_cast<std::size_t>(i);
    return at < whole.size() ? whole[at] : fraction[at - whole.size()];
  };
  std::int64_t firstNonZero = 0;
  while (firstNonZero < size && digit(firstNonZero) == '0') ++firstNonZero;
  // 1.20e-2 has the digits 120, point 1 - 2 = -1 and scale 2 + 2 = 4, and becomes 0.0120. 12.5e1
  // has point 3 and scale 0, and becomes 125.
  const std::int64_t point = static_cast<std::int64_t>(whole.size()) + exponent;  // digits before the point
  const std::int64_t scale = std::max<std::int64_t>(0, static_cast<std::int64_t>(fraction.size()) - exponent);
  // Must come before the writing loops: 1e1000000000 fails here instead of producing a billion
  // zeros. Zero has no leading digit, so only its scale is limited.
  if (scale > kMaxScale || (firstNonZero < size && point - firstNonZero > kMaxIntegerDigits)) {
    return platform::Fail("number " + shortened(doc_.substr(start, pos_ - start)) + " is beyond jsonb's numeric range");
  }

  Span span{strings_.size(), 0};
  // numeric has no negative zero, so "-0.0" is written as "0.0".
  if (negative && firstNonZero < size) strings_ += '-';
  // A zero, or a number whose first nonzero digit lies after the point, still needs one digit
  // before the point.
  if (firstNonZero == size || firstNonZero >= point) strings_ += '0';
  for (std::int64_t i = firstNonZero; i < point && firstNonZero < size; ++i) strings_ += digit(i);
  if (scale > 0) {
    strings_ += '.';
    for (std::int64_t i = point; i < point + scale; ++i) strings_ += digit(i);
  }
  span.size = strings_.size() - span.at;
  return span;
}

void JsonbText::skipBlanks() {
  while (pos_ < doc_.size() && (doc_[pos_] == ' ' || doc_[pos_] == '\t' || doc_[pos_] == '\n' || doc_[pos_] == '\r')) {
    ++pos_;
  }
}

platform::Error JsonbText::notJSON(std::string_view what) const {
  return platform::Error("not JSON: " + std::string(what) + " at byte " + std::to_string(pos_));
}

void JsonbText::render() {
  // Only an estimate: the blanks after commas and colons can make the output longer than a compact
  // input, and the string grows if needed.
  out_.reserve(doc_.size() + doc_.size() / 4 + 16);
  walk_.clear();
  const auto write = [&](std::size_t index) {
    const Node& node = nodes_[index];
    switch (node.kind) {
      case Kind::Null:
        out_ += "null";
        break;
      case Kind::True:
        out_ += "true";
        break;
      case Kind::False:
        out_ += "false";
        break;
      case Kind::Number:
        out_ += bytes(node.text);
        break;
      case Kind::String:
        appendString(bytes(node.text));
        break;
      case Kind::Array:
      case Kind::Object:
        out_ += node.kind == Kind::Array ? '[' : '{';
        walk_.push_back({index, 0});
        break;
    }
  };
  // Node 0 is the document's root, which parse() adds before any other.
  write(0);
  while (!walk_.empty()) {
    const Node& node = nodes_[walk_.back().node];
    // The position is advanced before write(child), which may push onto walk_ and move its
    // entries. The reference `node` stays valid because nodes_ does not change while rendering.
    const std::size_t next = walk_.back().next++;
    // An empty container gets here on its first turn, so it is written as "[]" or "{}" with
    // nothing between.
    if (next == node.children.size) {
      out_ += node.kind == Kind::Array ? ']' : '}';
      walk_.pop_back();
      continue;
    }
    if (next > 0) out_ += ", ";
    const std::size_t child = children_[node.children.at + next];
    if (node.kind == Kind::Object) {
      appendString(bytes(nodes_[child].key));
      out_ += ": ";
    }
    write(child);
  }
}

void JsonbText::appendString(std::string_view decoded) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_ += '"';
  // Start of the bytes not yet copied; each escape first flushes the run before it, and the last
  // run is added after the loop.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    const auto c = static_cast<unsigned char>(decoded[i]);
    // Only these characters need an escape, so "/" and non-ASCII text are written as they are,
    // even if the input had them escaped.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out_.append(decoded.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\b':
        out_ += "\\b";
        break;
      case '\f':
        out_ += "\\f";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\r':
        out_ += "\\r";
        break;
      case '\t':
        out_ += "\\t";
        break;
      default:
        out_ += "\\u00";
        out_ += kHex[c >> 4];
        out_ += kHex[c & 0xF];
    }
  }
  out_.append(decoded.substr(plain));
  out_ += '"';
}

}  // namespace qarnstage
