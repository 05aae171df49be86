/*
 * Checks base64 decoding and encoding against fixed cases and round trips. Each text is decoded in
 * two ways, in one call and by a size check followed by a piecewise decoder, and both must give
 * the same bytes or the same error. Errors are compared as whole messages, so the reported byte
 * position counts too.
 */
#include "internal/platform/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

// The decoded bytes, or "error: " and the message.
std::string decoded(std::string_view text) {
  const auto bytes = DecodeBase64(text);
  return bytes.has_value() ? *bytes : "error: " + bytes.error().message();
}

// The same through the size check and the piecewise decoder.
std::string decodedInPieces(std::string_view text) {
  // The size check comes first because it is the step that reports errors; the piecewise decoder
  // only hands out bytes.
  const auto size = DecodedBase64Size(text);
  if (!size.has_value()) return "error: " + size.error().message();
  std::string out;
  DecodeCheckedBase64(text, [&](std::string_view piece) { out.append(piece); });
  // The size announced beforehand must equal the number of bytes delivered.
  EXPECT_EQ(out.size(), *size) << text;
  return out;
}

TEST(Base64Test, DecodeCases) {
  // Carriage returns and line feeds are skipped but still count in error positions: in AA==, a
  // line feed and A, the stray A is byte 5. Text that ends within a group of four is reported at
  // its full length, so AAH fails at 3. Other white space is an error.
  static const struct Case {
    std::string text;
    std::string want;
  } kCases[] = {
      {"", ""},
      {"AAH/", std::string("\x00\x01\xff", 3)},
      {"AA==", std::string("\x00", 1)},
      {"AAE=", std::string("\x00\x01", 2)},
      {"aGk=", "hi"},
      {"aGk=\r\n", "hi"},
      {"\r\na\rG\nk=", "hi"},
      {"aGl=", "hi"},  // bits below the last byte need not be zero
      {"+/+/", "\xfb\xff\xbf"},
      {"\r\n", ""},
      {"AAH", "error: illegal base64 data at input byte 3"},
      {"AA", "error: illegal base64 data at input byte 2"},
      {"A", "error: illegal base64 data at input byte 1"},
      {"AA=", "error: illegal base64 data at input byte 3"},
      {"A===", "error: illegal base64 data at input byte 1"},
      {"====", "error: illegal base64 data at input byte 0"},
      {"AA=A", "error: illegal base64 data at input byte 3"},
      {"AA==AAAA", "error: illegal base64 data at input byte 4"},
      {"AA==\nA", "error: illegal base64 data at input byte 5"},
      {"AAA==", "error: illegal base64 data at input byte 4"},
      {"AAH/ ", "error: illegal base64 data at input byte 4"},
      {" AAH/", "error: illegal base64 data at input byte 0"},
      {"AA\tH/", "error: illegal base64 data at input byte 2"},
      {"AA-_", "error: illegal base64 data at input byte 2"},
      {"AAH/\xff", "error: illegal base64 data at input byte 4"},
      {"AAAAAAAA!AAA", "error: illegal base64 data at input byte 8"},
      {"AAAAAAA!AAAA", "error: illegal base64 data at input byte 7"},
      {"AAAA\nAAAAAAAAAA", "error: illegal base64 data at input byte 15"},
      {"AAAA\nAAAAAA==", std::string(7, '\0')},
      {"aGk=aGk=", "error: illegal base64 data at input byte 4"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(decoded(c.text), c.want) << c.text;
    EXPECT_EQ(decodedInPieces(c.text), c.want) << c.text;
  }
}

TEST(Base64Test, LongTextsDecodeInPiecesToTheSameBytes) {
  // 768 bytes encode to exactly 1024 characters without padding; 767 needs one padding sign and
  // 769 needs two.
  for (std::size_t length : {0u, 1u, 2u, 767u, 768u, 769u, 10000u}) {
    std::string raw;
    // Mixes two patterns so that the bytes vary over the text. Byte 9, for example, is 279 xor 1 =
    // 278, cut to 22.
    for (std::size_t i = 0; i < length; ++i) raw += static_cast<char>((i * 31) ^ (i >> 3));
    std::string text = EncodeBase64(raw);
    EXPECT_EQ(decoded(text), raw) << length;
    EXPECT_EQ(decodedInPieces(text), raw) << length;
  }
}

// Covers the three possible endings: whole groups of three bytes, one byte left over (two padding
// signs) and two left over (one).
TEST(Base64Test, EncodePadded) {
  EXPECT_EQ(EncodeBase64(""), "");
  EXPECT_EQ(EncodeBase64(std::string("\x00\x01\xff", 3)), "AAH/");
  EXPECT_EQ(EncodeBase64(std::string("\x00", 1)), "AA==");
  EXPECT_EQ(EncodeBase64("hi"), "aGk=");
}

}  // namespace
}  // namespace platform
