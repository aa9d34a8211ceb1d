// Sentinels and metrics of the drive-state storage.
#pragma once

#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/metrics/metrics.h"

namespace orvane::fm::storage {

inline const ::orvane::common::lib::errors::ErrorFactory ErrAlreadyExists =
    ::orvane::common::lib::errors::ErrorMessage("already exists");

// "storage_cache_ops_count", label "op", in the default registry; defined at program start.
::orvane::common::lib::metrics::Family& CacheOps();

}  // namespace orvane::fm::storage
