// PostgreSQL's text of a JSON document stored in a jsonb column, as
// `document::jsonb::text` gives it, computed without a server:
//   - objects' keys in jsonb's order: shorter keys first, then bytewise;
//   - ", " between members and elements, ": " after a key, no other blanks;
//   - strings re-escaped: \" \\ \b \f \n \r \t, every other control
//     character as \u00xx (lower case), everything else as its UTF-8 bytes
//     (so \uXXXX escapes and surrogate pairs come out decoded);
//   - numbers as PostgreSQL's numeric writes them: no exponent, the scale of
//     the input kept (1.50 stays 1.50, 1e2 is 100, 1.0e-5 is 0.000010, -0 is 0).
//
// A document that jsonb cannot hold as it is, is refused: an object with a
// duplicate key (jsonb keeps one of its values), the escape \u0000, a number
// beyond numeric's range, or text that is not one JSON value as PostgreSQL
// reads JSON (RFC 8259). Pure; a JsonbText is used by one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace qarnstage {

class JsonbText {
 public:
  // The text of `document`, valid until the next call; or why jsonb does not
  // hold it as it is: `jsonb drops duplicate key "role"`, `jsonb cannot hold
  // the escape \u0000`, `number 1e99999 is beyond jsonb's numeric range`,
  // `not JSON: ... at byte N`. Buffers are kept for the next document.
  platform::Result<std::string_view> Of(std::string_view document);

 private:
  enum class Kind : unsigned char { Null, True, False, Number, String, Array, Object };
  struct Span {
    std::size_t at = 0;
    std::size_t size = 0;
  };
  struct Node {
    Kind kind;
    Span key;       // in strings_: the decoded key of an object's member
    Span text;      // in strings_: a string's decoded bytes, or a number's text
    Span children;  // in children_
  };
  struct Open {
    std::size_t node;
    std::size_t pendingFrom;  // where its children begin in pending_
  };
  struct Walk {
    std::size_t node;
    std::size_t next;  // the next child to write
  };

  platform::Result<void> parse();
  platform::Result<void> openValue();
  platform::Result<void> closeContainer();
  platform::Result<Span> parseString();
  platform::Result<void> parseEscape();
  platform::Result<Span> parseNumber();
  std::size_t addNode(Kind kind, Span text);
  void skipBlanks();
  platform::Error notJSON(std::string_view what) const;
  std::string_view bytes(Span span) const { return std::string_view(strings_).substr(span.at, span.size); }
  void render();
  void appendString(std::string_view decoded);

  std::string_view doc_;
  std::size_t pos_ = 0;
  std::vector<Node> nodes_;
  std::vector<std::size_t> children_;
  std::vector<std::size_t> pending_;
  std::vector<Open> open_;
  std::vector<Walk> walk_;
  std::string strings_;
  Span key_;  // the key read for the next member
  std::string out_;
};

}  // namespace qarnstage
