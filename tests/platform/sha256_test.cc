/*
 * Checks the incremental Sha256 against published digests, against Sha256Of and against OpenSSL's
 * one-shot function. Input goes in through Write and WriteByte in pieces of changing size, and Sum
 * is read between pieces, so it has to leave the running state usable. The digest must depend on
 * the bytes and their order alone, not on how they were cut.
 */
#include "internal/platform/sha256.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

namespace platform {
namespace {

constexpr char kMillionA[] = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

TEST(Sha256Test, KnownDigests) {
  EXPECT_EQ(DigestHex(Sha256Of("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(DigestHex(Sha256Of("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(DigestHex(Sha256Of(std::string(1000000, 'a'))), kMillionA);
}

TEST(Sha256Test, PiecesOfEverySizeAroundTheBufferGiveTheSameDigest) {
  // The 0 makes no progress, but the other sizes do, so the loop ends.
  static constexpr std::size_t kSizes[] = {1, 7, 255, 256, 257, 4095, 4096, 4097, 0, 5000};
  const std::string input(1000000, 'a');
  Sha256 hasher;
  std::size_t written = 0;
  for (std::size_t i = 0; written < input.size(); ++i) {
    // The cap makes the last piece end exactly at the end of the input.
    const std::size_t size = std::min(kSizes[i % std::size(kSizes)], input.size() - written);
    if (size == 1) {
      hasher.WriteByte('a');
    } else {
      hasher.Write(std::string_view(input).substr(written, size));
    }
    written += size;
    // A check hashes the whole prefix again, so it is made for six of the 557 pieces.
    if (i % 97 == 0) {
      EXPECT_EQ(DigestHex(hasher.Sum()), DigestHex(Sha256Of(input.substr(0, written)))) << written;
    }
  }
  EXPECT_EQ(DigestHex(hasher.Sum()), kMillionA);
  EXPECT_EQ(DigestHex(hasher.Sum()), kMillionA) << "Sum does not end the state";
}

// OpenSSL's one-shot digest, apart from the incremental writer under test.
std::string oneShot(std::string_view bytes) {
  Sha256Digest digest{};
  unsigned int length = 0;
  // EXPECT, because ASSERT returns without a value and cannot stand in a function that returns a
  // string.
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr), 1);
  return DigestHex(digest);
}

TEST(Sha256Test, PiecesKeepTheirOrderAcrossTheBuffer) {
  // Bytes that differ from their neighbours, so that any reordering changes
  // the digest; pieces of every size class: buffered, filling the buffer,
  // overflowing it, and written straight through.
  static constexpr std::size_t kSizes[] = {3, 1, 255, 0, 256, 2, 4094, 4097, 1, 100, 257, 4096, 7};
  std::string input(60000, '\0');
  // Neighbours within a run of 251 differ by 131 modulo 256, and i / 251 shifts the next run, so
  // the pattern does not repeat after 256 bytes: index 0 gives 0, index 1 gives 131, index 256
  // gives 1.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  Sha256 hasher;
  std::size_t written = 0;
  for (std::size_t i = 0; written < input.size(); ++i) {
    const std::size_t size = std::min(kSizes[i % std::size(kSizes)], input.size() - written);
    const std::string_view piece = std::string_view(input).substr(written, size);
    if (size == 1) {
      hasher.WriteByte(static_cast<std::uint8_t>(piece[0]));
    } else {
      hasher.Write(piece);
    }
    written += size;
    // Compared after each piece, so a failure stops at the first prefix that differs and prints
    // its length.
    ASSERT_EQ(DigestHex(hasher.Sum()), oneShot(std::string_view(input).substr(0, written))) << written;
  }
}

TEST(Sha256Test, EmptyPiecesWithoutDataChangeNothing) {
  Sha256 hasher;
  // A default string_view has a null data pointer. It is written both before the first byte and in
  // the middle of the data.
  hasher.Write(std::string_view());
  hasher.Write("ab");
  hasher.Write(std::string_view());
  hasher.Write("c");
  EXPECT_EQ(DigestHex(hasher.Sum()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace platform
