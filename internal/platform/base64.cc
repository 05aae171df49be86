/*
 * Encodes bytes as padded base64 and decodes it back. Both decoding functions run the loop in
 * base64_internal::decode and differ only in what they do with each quantum, so they accept the
 * same text and fail at the same offset.
 */
#include "internal/platform/base64.h"

#include "internal/platform/format.h"

namespace platform {
namespace base64_internal {

Error illegalData(std::size_t offset) { return Errorf("illegal base64 data at input byte %d", {offset}); }

}  // namespace base64_internal

std::string EncodeBase64(std::string_view bytes) {
  using base64_internal::kAlphabet;
  std::string out;
  // Each started group of three bytes gives four characters: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[group >> 18];
    out += kAlphabet[(group >> 12) & 0x3F];
    out += kAlphabet[(group >> 6) & 0x3F];
    out += kAlphabet[group & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits: the single byte "M" (0x4D) gives indexes 19 and 16, hence
    // "TQ==".
    const std::uint32_t group = (data[i] << 16) | (rest == 2 ? data[i + 1] << 8 : 0);
    out += kAlphabet[group >> 18];
    out += kAlphabet[(group >> 12) & 0x3F];
    out += rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  QARN_TRY(base64_internal::decode(text, [&](std::uint32_t group, int bytes) {
    out += static_cast<char>(group >> 16);
    if (bytes > 1) out += static_cast<char>((group >> 8) & 0xFF);
    if (bytes > 2) out += static_cast<char>(group & 0xFF);
  }));
  return out;
}

Result<std::size_t> DecodedBase64Size(std::string_view text) {
  return base64_internal::decode(text, [](std::uint32_t, int) {});
}

}  // namespace platform
