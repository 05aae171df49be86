/*
 * Passes base64 text to the platform decoder, returning its result untouched.
 */
#include "internal/pgstore/blob.h"

#include "internal/platform/base64.h"

namespace pgstore {

platform::Result<std::string> decodeBlob(std::string_view value) { return platform::DecodeBase64(value); }

}  // namespace pgstore
