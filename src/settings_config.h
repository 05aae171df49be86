// The store's settings and the service's whole configuration record, from
// one to the other.
#pragma once

#include "internal/config/config.h"
#include "qarn/pgstore/settings.h"

namespace qarn::pgstore {

// A record holding the five settings; every other field is left empty.
config::Config ToConfig(const StoreSettings& settings);

// The five settings the store reads of `cfg`.
StoreSettings FromConfig(const config::Config& cfg);

}  // namespace qarn::pgstore
