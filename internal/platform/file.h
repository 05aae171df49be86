// Whole-file reading.
#pragma once

#include <string>

#include "internal/platform/error.h"

namespace platform {

// The file's bytes, unchanged. Fails with "open PATH: REASON" or
// "read PATH: REASON", REASON being the system's text for the error.
Result<std::string> ReadFile(const std::string& path);

}  // namespace platform
