// Structured values decoded from a fuzzer's bytes. Every read succeeds: an
// exhausted input gives zeros and empty texts, so any byte string decodes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace fuzz {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  bool empty() const { return rest_.empty(); }

  std::uint8_t Byte() {
    if (rest_.empty()) return 0;
    const auto byte = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return byte;
  }

  bool Bool() { return (Byte() & 1) != 0; }

  std::uint64_t Uint64() {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = value << 8 | Byte();
    return value;
  }

  // A length byte, then that many bytes (fewer where the input ends).
  std::string Text() {
    const std::uint8_t wanted = Byte();
    const std::size_t length = std::min<std::size_t>(wanted, rest_.size());
    std::string text(rest_.substr(0, length));
    rest_.remove_prefix(length);
    return text;
  }

  // One of `choices` by the next byte, or, for bytes past the choices, a Text():
  // the closed vocabularies are reached often and arbitrary values still occur.
  std::string Choice(std::initializer_list<std::string_view> choices) {
    const std::uint8_t pick = Byte();
    if (pick < 2 * choices.size()) return std::string(choices.begin()[pick % choices.size()]);
    return Text();
  }

  // Everything not read yet.
  std::string Rest() {
    std::string text(rest_);
    rest_ = {};
    return text;
  }

 private:
  std::string_view rest_;
};

}  // namespace fuzz
