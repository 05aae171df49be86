// Blob values travel as padded standard base64 (RFC 4648).
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace pgstore {

// The decoded bytes, or the strict base64 decoder's own error, unchanged.
platform::Result<std::string> decodeBlob(std::string_view value);

}  // namespace pgstore
