#include "orvane/fm/storage/storage.h"

#include <cstdlib>

namespace orvane::fm::storage {

namespace metrics = ::orvane::common::lib::metrics;

namespace {
metrics::Family* Define() {
  auto r = metrics::Registry::Default().Counter("storage_cache_ops_count", "Storage cache operations count", {"op"});
  if (!r) std::abort();  // the one definition of the name: cannot conflict
  return *r;
}
[[maybe_unused]] metrics::Family& kAtStart = CacheOps();  // defined at program start
}  // namespace

metrics::Family& CacheOps() {
  static metrics::Family* const f = Define();
  return *f;
}

}  // namespace orvane::fm::storage
