/*
 * Feeds buffered and direct writes into one OpenSSL digest state. The bytes waiting in the buffer
 * always come before any new piece, so they must reach the state first. Sum works on a copy, which
 * lets writing continue afterwards.
 */
#include "internal/platform/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

#include "internal/platform/numbers.h"

namespace platform {
namespace {

// OpenSSL only fails here when out of memory or misconfigured; neither leaves
// a usable digest, so the process stops rather than hash wrongly.
void require(int ok) {
  if (ok != 1) std::abort();
}

}  // namespace

void Sha256::ContextDeleter::operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }

// The buffer starts uninitialised; only its first `buffered_` bytes are ever read.
Sha256::Sha256() : context_(EVP_MD_CTX_new()), buffer_(new std::uint8_t[kBufferSize]) {
  if (context_ == nullptr) std::abort();
  require(EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr));
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::flush() {
  if (buffered_ == 0) return;
  require(EVP_DigestUpdate(context_.get(), buffer_.get(), buffered_));
  buffered_ = 0;
}

void Sha256::writeThrough(std::string_view bytes) {
  // Hashing the new piece ahead of the waiting bytes would change their order and so the digest.
  flush();
  if (bytes.size() >= kDirectWrite) {
    require(EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()));
    return;
  }
  // The piece is under 256 bytes and the buffer is now empty, so it fits. With 4000 bytes waiting,
  // a piece of 200 flushes the 4000 and becomes the new content.
  std::memcpy(buffer_.get(), bytes.data(), bytes.size());
  buffered_ = bytes.size();
}

Sha256Digest Sha256::Sum() const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (copy == nullptr) std::abort();
  // Finalising ends a digest state, so the copy is finalised and the original stays open.
  require(EVP_MD_CTX_copy_ex(copy.get(), context_.get()));
  // The waiting bytes go into the copy alone; they stay buffered for the original.
  if (buffered_ > 0) require(EVP_DigestUpdate(copy.get(), buffer_.get(), buffered_));
  Sha256Digest digest{};
  unsigned int length = 0;
  require(EVP_DigestFinal_ex(copy.get(), digest.data(), &length));
  return digest;
}

Sha256Digest Sha256Of(std::string_view bytes) {
  Sha256 hasher;
  hasher.Write(bytes);
  return hasher.Sum();
}

std::string DigestHex(const Sha256Digest& digest) {
  return HexBytes(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace platform
