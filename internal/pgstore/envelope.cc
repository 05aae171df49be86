/*
 * Converts a SQLiteValue to and from a small JSON object with the keys "t" and "v". Encoding
 * writes the two strings through one escaping routine and fails on invalid UTF-8. Decoding runs a
 * Reader once over the text: its methods share the position pos_, each starting where the one
 * before stopped, and the first syntax error ends the read. Unknown members are checked for syntax
 * and dropped, and invalid UTF-8 in strings is replaced rather than refused.
 */
#include "internal/pgstore/envelope.h"

#include <cctype>
#include <cstdint>
#include <optional>
#include <vector>

#include "internal/platform/format.h"
#include "internal/platform/numbers.h"
#include "internal/platform/text.h"

namespace pgstore {
namespace {

// Four digits are enough: the callers pass control characters, "<", ">", "&", U+2028 and U+2029,
// all below 0x10000.
void appendUnicodeEscape(std::string& out, char32_t rune) {
  out += "\\u";
  platform::AppendHexDigits(out, rune, 4);
}

// Appends `text` as a JSON string; false when it is not valid UTF-8.
bool appendJSONString(std::string& out, std::string_view text) {
  // On failure `out` keeps the opening quote and whatever came before the bad byte, so a caller
  // must discard it.
  out += '"';
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text.front());
    if (byte >= 0x80) {
      const platform::Utf8Rune r = platform::DecodeUtf8(text);
      // The length tells a bad byte from a real U+FFFD in the text, which takes three bytes and is
      // copied like any other character.
      if (r.rune == platform::kInvalidRune && r.length == 1) return false;
      if (r.rune == 0x2028 || r.rune == 0x2029) {
        appendUnicodeEscape(out, r.rune);
      } else {
        out.append(text.substr(0, r.length));
      }
      text.remove_prefix(r.length);
      continue;
    }
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<':
      case '>':
      case '&': appendUnicodeEscape(out, byte); break;
      default:
        if (byte < 0x20) {
          appendUnicodeEscape(out, byte);
        } else {
          out += static_cast<char>(byte);
        }
    }
    text.remove_prefix(1);
  }
  out += '"';
  return true;
}

// A reader of one JSON text into a SQLiteValue. Syntax errors end the read at
// once; a key of the record holding a value of the wrong kind is remembered and
// reported once the whole text has proved well formed.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // A top-level null gives a default value. Any other non-object, such as [1], is skipped first
  // and refused at the end, so a syntax error in or after it is reported instead. Text after the
  // value is an error too: "{} x" fails at byte 3.
  platform::Result<protocol::SQLiteValue> Read() {
    protocol::SQLiteValue value;
    skipSpace();
    if (peek() == '{') {
      QARN_TRY(readObject(value));
    } else if (peek() == 'n') {
      QARN_TRY(readLiteral("null"));
    } else {
      QARN_TRY(skipValue());
      noteKindError("JSON value is not an object");
    }
    skipSpace();
    if (pos_ < text_.size()) return platform::Fail(unexpected("after top-level value"));
    if (kindError_) return platform::Fail(*kindError_);
    return value;
  }

 private:
  static constexpr int kEnd = -1;

  // The cast to unsigned char keeps bytes from 0x80 up positive, so 0xFF is not mistaken for kEnd.
  int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : kEnd; }

  void skipSpace() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  platform::Error unexpected(std::string_view context) const {
    if (pos_ >= text_.size()) return platform::Error("unexpected end of JSON input");
    return platform::Errorf("invalid character %q %s at input byte %d",
                            {text_.substr(pos_, 1), context, pos_});
  }

  // Keeps the first message; later ones are dropped.
  void noteKindError(std::string message) {
    if (!kindError_) kindError_ = platform::Error(std::move(message));
  }

  platform::Result<void> expect(char c, std::string_view context) {
    skipSpace();
    if (peek() != static_cast<unsigned char>(c)) return platform::Fail(unexpected(context));
    ++pos_;
    return {};
  }

  // Expects pos_ at "{". After a comma the loop demands another key, so {"t":"a",} is refused.
  // When a key is repeated, the later string wins, but a later null leaves the earlier string in
  // place.
  platform::Result<void> readObject(protocol::SQLiteValue& value) {
    ++pos_;  // '{'
    skipSpace();
    if (peek() == '}') {
      ++pos_;
      return {};
    }
    while (true) {
      skipSpace();
      if (peek() != '"') return platform::Fail(unexpected("looking for beginning of object key string"));
      QARN_ASSIGN_OR_RETURN(const std::string key, readString());
      QARN_TRY(expect(':', "after object key"));
      // Stays null for keys other than these, which tells readMember to drop the value.
      std::string* field = nullptr;
      if (key == "t" || key == "T") field = &value.Type;
      if (key == "v" || key == "V") field = &value.Value;
      QARN_TRY(readMember(key, field));
      skipSpace();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return {};
      }
      return platform::Fail(unexpected("after object key:value pair"));
    }
  }

  // The value of one member: into `field` when it is a string, left alone when
  // it is null, skipped for keys that are not fields.
  platform::Result<void> readMember(const std::string& key, std::string* field) {
    skipSpace();
    if (field != nullptr && peek() == '"') {
      QARN_ASSIGN_OR_RETURN(*field, readString());
      return {};
    }
    if (field != nullptr && peek() == 'n') return readLiteral("null");
    // The value is read to its end before its kind is noted, so that pos_ stands behind it and the
    // members that follow are still checked.
    QARN_TRY(skipValue());
    if (field != nullptr) noteKindError(platform::Sprintf("value of key %q is not a string", {key}));
    return {};
  }

  // Does not look at what follows the word: in "nullx" the caller meets the "x" and refuses it.
  platform::Result<void> readLiteral(std::string_view word) {
    for (char c : word) {
      if (peek() != static_cast<unsigned char>(c)) return platform::Fail(unexpected("in literal"));
      ++pos_;
    }
    return {};
  }

  // Demands at least one digit, which is what refuses "-", "1." and "1e".
  platform::Result<void> readDigits() {
    if (peek() < '0' || peek() > '9') return platform::Fail(unexpected("in numeric literal"));
    while (peek() >= '0' && peek() <= '9') ++pos_;
    return {};
  }

  platform::Result<void> readNumber() {
    if (peek() == '-') ++pos_;
    // A leading zero stands alone: "01" is read as 0, and the caller then fails on the "1".
    if (peek() == '0') {
      ++pos_;
    } else {
      QARN_TRY(readDigits());
    }
    if (peek() == '.') {
      ++pos_;
      QARN_TRY(readDigits());
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      QARN_TRY(readDigits());
    }
    return {};
  }

  // Four hexadecimal digits at `at`, or nothing.
  std::optional<char32_t> hex4(std::size_t at) const {
    if (at + 4 > text_.size()) return std::nullopt;
    char32_t value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      const char c = text_[i];
      int digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        return std::nullopt;
      }
      // Each digit shifts the earlier ones up by four bits: "00e9" gives 0, 0, 14, then 14 * 16 +
      // 9 = 233.
      value = (value << 4) | static_cast<char32_t>(digit);
    }
    return value;
  }

  // After "\u": the escaped character; a surrogate pair counts as one, any
  // other surrogate as U+FFFD.
  platform::Result<char32_t> readUnicodeEscape() {
    const std::optional<char32_t> unit = hex4(pos_);
    if (!unit) {
      while (pos_ < text_.size() && std::isxdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
      return platform::Fail(unexpected("in \\u hexadecimal character escape"));
    }
    pos_ += 4;
    if (*unit < 0xD800 || *unit > 0xDFFF) return *unit;
    if (*unit <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
      const std::optional<char32_t> low = hex4(pos_ + 2);
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        pos_ += 6;
        return 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
      }
    }
    return platform::kInvalidRune;
  }

  platform::Result<void> readEscape(std::string& out) {
    const int c = peek();
    ++pos_;
    switch (c) {
      case '"': out += '"'; return {};
      case '\\': out += '\\'; return {};
      case '/': out += '/'; return {};
      case 'b': out += '\b'; return {};
      case 'f': out += '\f'; return {};
      case 'n': out += '\n'; return {};
      case 'r': out += '\r'; return {};
      case 't': out += '\t'; return {};
      case 'u': {
        QARN_ASSIGN_OR_RETURN(const char32_t rune, readUnicodeEscape());
        platform::AppendUtf8(out, rune);
        return {};
      }
      default:
        // Undoes the step taken above, so that the error points at the character after the
        // backslash, or reports the end of input.
        --pos_;
        return platform::Fail(unexpected("in string escape code"));
    }
  }

  platform::Result<std::string> readString() {
    ++pos_;  // opening quote
    std::string out;
    while (true) {
      const int c = peek();
      // Raw control characters must be escaped in JSON, so a line break inside a string is an
      // error, as is a missing closing quote.
      if (c == kEnd || c < 0x20) return platform::Fail(unexpected("in string literal"));
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c == '\\') {
        ++pos_;
        QARN_TRY(readEscape(out));
      } else if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
      } else {
        const platform::Utf8Rune r = platform::DecodeUtf8(text_.substr(pos_));
        // A bad byte is replaced and passed over alone; decoding resumes at the very next byte.
        if (r.rune == platform::kInvalidRune && r.length == 1) {
          platform::AppendUtf8(out, platform::kInvalidRune);
        } else {
          out.append(text_.substr(pos_, r.length));
        }
        pos_ += r.length;
      }
    }
  }

  // Any one value, checked and dropped. Iterative, so that deep nesting
  // cannot exhaust the stack.
  platform::Result<void> skipValue() {
    // The closing brackets still owed, innermost last. For [{"a":1}] it grows to "]", "}"; after
    // the 1 both are popped and the value is complete.
    std::vector<char> closers;
    while (true) {
      skipSpace();
      const int c = peek();
      bool opened = false;
      if (c == '{' || c == '[') {
        ++pos_;
        skipSpace();
        // An empty container is a finished value and is never pushed.
        if (peek() == (c == '{' ? '}' : ']')) {
          ++pos_;
        } else {
          closers.push_back(c == '{' ? '}' : ']');
          opened = true;
        }
      } else if (c == '"') {
        QARN_TRY(readString());
      } else if (c == 't') {
        QARN_TRY(readLiteral("true"));
      } else if (c == 'f') {
        QARN_TRY(readLiteral("false"));
      } else if (c == 'n') {
        QARN_TRY(readLiteral("null"));
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        QARN_TRY(readNumber());
      } else {
        return platform::Fail(unexpected("looking for beginning of value"));
      }
      // In an object a key must come before the next value; in an array the value follows
      // directly.
      if (opened && closers.back() == '}') QARN_TRY(readKey());
      if (opened) continue;
      // A value has ended: close what it completes, then find the next one.
      while (!closers.empty()) {
        skipSpace();
        if (peek() == static_cast<unsigned char>(closers.back())) {
          ++pos_;
          closers.pop_back();
          continue;
        }
        if (peek() != ',') return platform::Fail(unexpected(closers.back() == '}' ? "after object key:value pair" : "after array element"));
        ++pos_;
        // After a comma the loop is left with the container still open, so the outer loop reads
        // its next value.
        if (closers.back() == '}') QARN_TRY(readKey());
        break;
      }
      // Empty here means that the outermost value has ended.
      if (closers.empty()) return {};
    }
  }

  // An object key and its colon, inside a skipped object.
  platform::Result<void> readKey() {
    skipSpace();
    if (peek() != '"') return platform::Fail(unexpected("looking for beginning of object key string"));
    QARN_TRY(readString());
    return expect(':', "after object key");
  }

  // A view, not a copy: the text must outlive the Reader.
  std::string_view text_;
  std::size_t pos_ = 0;
  std::optional<platform::Error> kindError_;
};

}  // namespace

platform::Result<std::string> encodeEnvelopeJSON(const protocol::SQLiteValue& value) {
  std::string out = "{\"t\":";
  if (!appendJSONString(out, value.Type)) return platform::Fail("value kind tag is not valid UTF-8");
  // An empty text is left out, and decoding then leaves Value empty as well, so the two forms
  // agree.
  if (!value.Value.empty()) {
    out += ",\"v\":";
    if (!appendJSONString(out, value.Value)) return platform::Fail("value text is not valid UTF-8");
  }
  out += '}';
  return out;
}

// The Reader lasts for this one call; the strings it returns are copies, independent of `json`.
platform::Result<protocol::SQLiteValue> decodeEnvelopeJSON(std::string_view json) { return Reader(json).Read(); }

}  // namespace pgstore
