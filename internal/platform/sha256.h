// Incremental SHA-256 on OpenSSL. Small writes are gathered in a fixed buffer
// in front of the digest state; large ones go straight through, uncopied.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  void Write(std::string_view bytes) {
    // An empty view may have no data at all, which memcpy must not be given.
    if (bytes.empty()) return;
    if (bytes.size() < kDirectWrite && bytes.size() <= kBufferSize - buffered_) {
      std::memcpy(buffer_.get() + buffered_, bytes.data(), bytes.size());
      buffered_ += bytes.size();
      return;
    }
    writeThrough(bytes);
  }
  void WriteByte(std::uint8_t byte) {
    if (buffered_ == kBufferSize) flush();
    buffer_[buffered_++] = byte;
  }
  // The digest of everything written so far; the state is not ended and more
  // bytes may follow.
  Sha256Digest Sum() const;

 private:
  struct ContextDeleter {
    void operator()(evp_md_ctx_st* context) const;
  };
  void flush();
  // Write's path for large pieces and for pieces that do not fit the buffer.
  void writeThrough(std::string_view bytes);

  static constexpr std::size_t kBufferSize = 4096;
  // Writes of this size and more skip the buffer.
  static constexpr std::size_t kDirectWrite = 256;
  std::unique_ptr<evp_md_ctx_st, ContextDeleter> context_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t buffered_ = 0;
};

Sha256Digest Sha256Of(std::string_view bytes);

// 64 lower-case hexadecimal digits, high nibble first.
std::string DigestHex(const Sha256Digest& digest);

}  // namespace platform
