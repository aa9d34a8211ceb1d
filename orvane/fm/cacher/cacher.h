// Sentinels of the drive-state cache.
#pragma once

#include "orvane/common/lib/errors/errors.h"

namespace orvane::fm::cacher {

inline const ::orvane::common::lib::errors::ErrorFactory ErrNotFound =
    ::orvane::common::lib::errors::ErrorMessage("not found");

}  // namespace orvane::fm::cacher
