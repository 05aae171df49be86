/*
 * Tables of inputs fix which texts ParseInt and ParseHexUint64 accept, which value they give and
 * the exact error for the rest. A refused text is either invalid syntax or out of range, and the
 * message quotes the input. The last test covers the opposite direction, from numbers and raw
 * bytes to hexadecimal text.
 */
#include "internal/platform/numbers.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

TEST(ParseIntTest, Accepted) {
  // The second column is the width in bits whose signed range applies. Leading zeros do not count
  // against it: "00000000000032767" has 17 digits and still fits 16 bits. INT64_MIN has a
  // magnitude one above INT64_MAX, so it cannot be read as a positive int64 and then negated.
  static const struct Case {
    const char* text;
    int bits;
    std::int64_t want;
  } kCases[] = {
      {"0", 64, 0},
      {"5", 64, 5},
      {"+5", 64, 5},
      {"05", 64, 5},
      {"-0", 64, 0},
      {"00000000000000000000000000042", 64, 42},
      {"9223372036854775807", 64, INT64_MAX},
      {"-9223372036854775808", 64, INT64_MIN},
      {"32767", 16, 32767},
      {"-32768", 16, -32768},
      {"2147483647", 32, 2147483647},
      {"-2147483648", 32, -2147483648LL},
      {"12345678", 64, 12345678},
      {"1234567812345678", 64, 1234567812345678},
      {"-90123456789012345", 64, -90123456789012345},
      {"00000000000032767", 16, 32767},
  };
  for (const auto& c : kCases) {
    const auto got = ParseInt(c.text, c.bits);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a result that holds a value.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseIntTest, Refused) {
  static const struct Case {
    // A std::string, since one case holds a NUL byte at which a plain C string would end.
    std::string text;
    int bits;
    const char* error;
  } kCases[] = {
      {"", 64, "parse integer: parsing \"\": invalid syntax"},
      {"+", 64, "parse integer: parsing \"+\": invalid syntax"},
      {"-", 64, "parse integer: parsing \"-\": invalid syntax"},
      {" 5", 64, "parse integer: parsing \" 5\": invalid syntax"},
      {"5 ", 64, "parse integer: parsing \"5 \": invalid syntax"},
      {"+-5", 64, "parse integer: parsing \"+-5\": invalid syntax"},
      {"0x10", 64, "parse integer: parsing \"0x10\": invalid syntax"},
      {"1_000", 64, "parse integer: parsing \"1_000\": invalid syntax"},
      {"1e3", 64, "parse integer: parsing \"1e3\": invalid syntax"},
      {"\xd9\xa5", 64, "parse integer: parsing \"\xd9\xa5\": invalid syntax"},  // Arabic-Indic five
      {std::string("5\0", 2), 64, "parse integer: parsing \"5\\x00\": invalid syntax"},
      {"9223372036854775808", 64, "parse integer: parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", 64, "parse integer: parsing \"-9223372036854775809\": value out of range"},
      {"99999999999999999999999", 64, "parse integer: parsing \"99999999999999999999999\": value out of range"},
      {"32768", 16, "parse integer: parsing \"32768\": value out of range"},
      {"00000000000032768", 16, "parse integer: parsing \"00000000000032768\": value out of range"},
      {"1234567x90", 64, "parse integer: parsing \"1234567x90\": invalid syntax"},
      {"12345678x0", 64, "parse integer: parsing \"12345678x0\": invalid syntax"},
      {"1234567:", 64, "parse integer: parsing \"1234567:\": invalid syntax"},
      {"/2345678", 64, "parse integer: parsing \"/2345678\": invalid syntax"},
      {"12345678\xb9", 64, "parse integer: parsing \"12345678\\xb9\": invalid syntax"},
      {"99999999999999999999x", 64, "parse integer: parsing \"99999999999999999999x\": invalid syntax"},
      {"-32769", 16, "parse integer: parsing \"-32769\": value out of range"},
      {"2147483648", 32, "parse integer: parsing \"2147483648\": value out of range"},
  };
  for (const auto& c : kCases) {
    const auto got = ParseInt(c.text, c.bits);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(ParseHexUint64Test, AcceptedAndRefused) {
  // A null error marks an accepted text; for the refused ones the value column is not read.
  // Neither a sign nor a 0x prefix is allowed. Length alone does not decide the range: 35 digits
  // pass when the surplus ones are leading zeros, while a 1 followed by 16 zeros is 2^64 and one
  // too many.
  static const struct Case {
    const char* text;
    std::uint64_t want;
    const char* error;
  } kCases[] = {
      {"0", 0, nullptr},
      {"3ff8000000000000", 0x3ff8000000000000, nullptr},
      {"3FF8000000000000", 0x3ff8000000000000, nullptr},
      {"3fF8", 0x3ff8, nullptr},
      {"ffffffffffffffff", UINT64_MAX, nullptr},
      {"0000000000000000000ffffffffffffffff", UINT64_MAX, nullptr},
      {"", 0, "parse hexadecimal: parsing \"\": invalid syntax"},
      {"0x1", 0, "parse hexadecimal: parsing \"0x1\": invalid syntax"},
      {"+1", 0, "parse hexadecimal: parsing \"+1\": invalid syntax"},
      {"-1", 0, "parse hexadecimal: parsing \"-1\": invalid syntax"},
      {" 1", 0, "parse hexadecimal: parsing \" 1\": invalid syntax"},
      {"g", 0, "parse hexadecimal: parsing \"g\": invalid syntax"},
      {"10000000000000000", 0, "parse hexadecimal: parsing \"10000000000000000\": value out of range"},
  };
  for (const auto& c : kCases) {
    const auto got = ParseHexUint64(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(FormatHexTest, LowerCaseWithoutLeadingZeros) {
  // Zero keeps one digit rather than becoming an empty text.
  EXPECT_EQ(FormatHex(0), "0");
  EXPECT_EQ(FormatHex(0x8000000000000000), "8000000000000000");
  EXPECT_EQ(FormatHex(0x3ff8000000000000), "3ff8000000000000");
  EXPECT_EQ(FormatHex(0xABC), "abc");
  EXPECT_EQ(FormatHex(UINT64_MAX), "ffffffffffffffff");
  // HexBytes, unlike FormatHex, writes two digits for each byte, so the leading zeros stay: 00 01
  // gives "0001".
  EXPECT_EQ(HexBytes(std::string("\x00\x01\xab\xff", 4)), "0001abff");
}

}  // namespace
}  // namespace platform
