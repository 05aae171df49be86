#include "internal/platform/base64.h"

#include <array>
#include <cstdint>

#include "internal/platform/format.h"

namespace platform {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::int8_t kNotInAlphabet = -1;

constexpr std::array<std::int8_t, 256> kDecodeTable = [] {
  std::array<std::int8_t, 256> table{};
  table.fill(kNotInAlphabet);
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}();

Error illegalData(std::size_t offset) {
  return Errorf("illegal base64 data at input byte %d", {offset});
}

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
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
    const std::uint32_t group = (data[i] << 16) | (rest == 2 ? data[i + 1] << 8 : 0);
    out += kAlphabet[group >> 18];
    out += kAlphabet[(group >> 12) & 0x3F];
    out += rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

// Quantums of four symbols; the last may end in one or two '='. The bits
// below the decoded bytes of a padded quantum need not be zero.
Result<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t group = 0;
  int symbols = 0;
  int padding = 0;
  bool finished = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') continue;
    if (finished) return Fail(illegalData(i));
    if (c == '=') {
      if (symbols < 2) return Fail(illegalData(i));
      ++padding;
    } else if (padding > 0 || kDecodeTable[c] == kNotInAlphabet) {
      return Fail(illegalData(i));
    }
    group = (group << 6) | static_cast<std::uint32_t>(c == '=' ? 0 : kDecodeTable[c]);
    if (++symbols < 4) continue;
    out += static_cast<char>(group >> 16);
    if (padding < 2) out += static_cast<char>((group >> 8) & 0xFF);
    if (padding < 1) out += static_cast<char>(group & 0xFF);
    finished = padding > 0;
    group = 0;
    symbols = 0;
  }
  if (symbols != 0) return Fail(illegalData(text.size()));
  return out;
}

}  // namespace platform
