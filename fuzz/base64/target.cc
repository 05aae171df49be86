// Strict base64: the three decoders agree on every text (bytes, size, error),
// and encoding any bytes decodes back to them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support/check.h"
#include "internal/platform/base64.h"

// Uses each input twice: first as a text that may or may not be valid base64, then as raw bytes to
// encode, so that even inputs the decoder rejects exercise the encoder.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const platform::Result<std::string> decoded = platform::DecodeBase64(text);
  const platform::Result<std::size_t> decodedSize = platform::DecodedBase64Size(text);
  FUZZ_CHECK(decoded.has_value() == decodedSize.has_value(), "DecodeBase64 and DecodedBase64Size agree");
  if (decoded) {
    FUZZ_CHECK(*decodedSize == decoded->size(), "DecodedBase64Size counts the bytes DecodeBase64 gives");
    std::string pieces;
    // Called only for text that DecodeBase64 has accepted. The pieces are joined in the order they
    // arrive, so their sizes do not matter, just their sequence.
    platform::DecodeCheckedBase64(text, [&](std::string_view piece) { pieces.append(piece); });
    FUZZ_CHECK(pieces == *decoded, "DecodeCheckedBase64 gives the bytes DecodeBase64 gives");
    const platform::Result<std::string> again = platform::DecodeBase64(platform::EncodeBase64(*decoded));
    FUZZ_CHECK(again.has_value() && *again == *decoded, "decoded bytes encode and decode to themselves");
  } else {
    FUZZ_CHECK(decoded.error().message() == decodedSize.error().message(), "both decoders give one error");
  }

  const std::string encoded = platform::EncodeBase64(text);
  // Each group of up to three bytes takes four characters: 3 bytes give 4, and 4 bytes give 8.
  FUZZ_CHECK(encoded.size() % 4 == 0, "the encoding is padded");
  const platform::Result<std::string> back = platform::DecodeBase64(encoded);
  FUZZ_CHECK(back.has_value() && *back == text, "any bytes encode and decode to themselves");
  return 0;
}
