/*
 * Decodes, checks and encodes UTF-8, and renders text as a quoted literal in which anything that
 * would not show is escaped. Quote and IsValidUtf8 both peel bytes off the front of a string_view:
 * ASCII is handled inline and the rest goes through DecodeUtf8, whose length is at least 1, so
 * both loops end. A failed decode is the pair kInvalidRune and length 1. Callers must test both
 * halves, because a genuine U+FFFD in the text decodes to the same rune with length 3.
 */
#include "internal/platform/text.h"

#include "internal/platform/numbers.h"

namespace platform {
namespace {


void appendHexEscape(std::string& out, char prefix, std::uint32_t value, int digits) {
  out += '\\';
  out += prefix;
  AppendHexDigits(out, value, digits);
}

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

struct RuneRange {
  char32_t first;
  char32_t last;
};

// Characters from U+00A0 up that print nothing visible: the separators other
// than the ASCII space, the format characters and the private-use planes.
constexpr RuneRange kUnprintable[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
    {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

// Scans the inclusive ranges one by one. Quote asks only about runes from 0xA0 up; control
// characters below that are not in the table and would count as printable here.
bool isPrintable(char32_t rune) {
  // The mask ignores the plane and the lowest bit, so 0xFFFE, 0xFFFF and 0x1FFFE all match.
  if ((rune & 0xFFFE) == 0xFFFE) return false;  // the two noncharacters of every plane
  for (const RuneRange& range : kUnprintable) {
    if (rune >= range.first && rune <= range.last) return false;
  }
  return true;
}

}  // namespace

Utf8Rune DecodeUtf8(std::string_view text) {
  constexpr Utf8Rune kInvalid{kInvalidRune, 1};
  if (text.empty()) return kInvalid;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char lead = bytes[0];
  if (lead < 0x80) return {lead, 1};
  std::size_t length;
  char32_t rune;
  char32_t minimum;
  if ((lead & 0xE0) == 0xC0) {
    // The minimum is the smallest code point that needs this many bytes. It exposes overlong
    // forms: C0 80 yields rune 0, which is below 0x80.
    length = 2, rune = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, rune = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, rune = lead & 0x07, minimum = 0x10000;
  } else {
    return kInvalid;
  }
  // Must precede the loop, which reads up to bytes[length - 1].
  if (text.size() < length) return kInvalid;
  for (std::size_t i = 1; i < length; ++i) {
    if (!isContinuation(bytes[i])) return kInvalid;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    rune = (rune << 6) | (bytes[i] & 0x3F);
  }
  // Overlong forms, values past the last code point (F4 90 80 80 gives 0x110000) and surrogates
  // have well-formed bytes, so only the finished rune shows them.
  if (rune < minimum || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return kInvalid;
  return {rune, length};
}

bool IsValidUtf8(std::string_view text) {
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text.front());
    if (byte < 0x80) {
      text.remove_prefix(1);
      continue;
    }
    const Utf8Rune r = DecodeUtf8(text);
    if (r.rune == kInvalidRune && r.length == 1) return false;
    text.remove_prefix(r.length);
  }
  return true;
}

void AppendUtf8(std::string& out, char32_t rune) {
  if (rune < 0x80) {
    out += static_cast<char>(rune);
  } else if (rune < 0x800) {
    out += static_cast<char>(0xC0 | (rune >> 6));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    // The lead byte takes the top four bits and the others six each: 0x20AC becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (rune >> 12));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (rune >> 18));
    out += static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (rune & 0x3F));
  }
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text.front());
    if (byte >= 0x80) {
      const Utf8Rune r = DecodeUtf8(text);
      if (r.rune == kInvalidRune && r.length == 1) {
        // Only this one byte is escaped and skipped; decoding resumes at the next, so a truncated
        // E2 82 comes out as two \x escapes.
        appendHexEscape(out, 'x', byte, 2);
      } else if (r.rune < 0xA0 || !isPrintable(r.rune)) {
        if (r.rune < 0x10000) {
          appendHexEscape(out, 'u', r.rune, 4);
        } else {
          appendHexEscape(out, 'U', r.rune, 8);
        }
      } else {
        out.append(text.substr(0, r.length));
      }
      text.remove_prefix(r.length);
      continue;
    }
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          appendHexEscape(out, 'x', byte, 2);
        } else {
          out += static_cast<char>(byte);
        }
    }
    text.remove_prefix(1);
  }
  out += '"';
  return out;
}

}  // namespace platform
