// Standard base64 (RFC 4648 alphabet, '=' padding). Decoding is strict:
// padding is required, carriage returns and line feeds are skipped, and any
// other character outside the alphabet is an error.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace platform {

std::string EncodeBase64(std::string_view bytes);
Result<std::string> DecodeBase64(std::string_view text);

}  // namespace platform
