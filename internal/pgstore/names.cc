#include "internal/pgstore/names.h"

#include "internal/pgclient/identifier.h"
#include "internal/platform/numbers.h"
#include "internal/platform/sha256.h"

namespace pgstore {

namespace {
constexpr std::string_view kReservedPrefix = "_zem_backup_";
constexpr std::size_t kMaxIdentifierBytes = 63;
}  // namespace

std::string QuoteIdentifier(std::string_view value) { return pgclient::QuoteIdentifier(value); }

std::string physicalName(std::string_view source) {
  if (source.size() <= kMaxIdentifierBytes && !source.starts_with(kReservedPrefix)) {
    return std::string(source);
  }
  const platform::Sha256Digest digest = platform::Sha256Of(source);
  return "src_" + platform::HexBytes(std::string_view(reinterpret_cast<const char*>(digest.data()), 16));
}

}  // namespace pgstore
