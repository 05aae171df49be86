// Text helpers for messages: quoting for %q and UTF-8 decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// `text` in double quotes with backslash escapes for '"', '\\', control
// characters (C0, DEL, C1), the invisible characters (separators other than
// the space, format and private-use characters, noncharacters) and bytes that
// are not part of valid UTF-8; every other UTF-8 character passes unchanged.
std::string Quote(std::string_view text);

// One decoded UTF-8 sequence: the code point and its length in bytes. An
// invalid or truncated sequence decodes as {kInvalidRune, 1}.
struct Utf8Rune {
  char32_t rune;
  std::size_t length;
};
inline constexpr char32_t kInvalidRune = 0xFFFD;
Utf8Rune DecodeUtf8(std::string_view text);

bool IsValidUtf8(std::string_view text);

// Appends the UTF-8 encoding of `rune` (a valid scalar value).
void AppendUtf8(std::string& out, char32_t rune);

}  // namespace platform
