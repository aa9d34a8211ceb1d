/*
 * Gathers the entry points of the pipeline packages into one shared set. The first call of Bound
 * creates it and passes it through each package's Bind in turn; later calls return the same
 * pointer.
 */
#include "orvane/composition/processors/processors.h"

#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/full-receipt/handler/handler.h"
#include "orvane/full-receipt20/handler/handler.h"
#include "orvane/short-receipt/handler/handler.h"
#include "orvane/zreport/handler/handler.h"

namespace orvane::composition::processors {

namespace errors = ::orvane::common::lib::errors;
namespace logger = ::orvane::common::lib::logger;

namespace {

// Every pipeline package binds its subjects here, one call each.
errors::Result<void> BindAll(frame::EntryPoints& e) {
  // The first Bind that fails returns its error at once, leaving the packages after it unbound.
  TRY(::orvane::full_receipt20::handler::Bind(e));
  TRY(::orvane::full_receipt::handler::Bind(e));
  TRY(::orvane::short_receipt::handler::Bind(e));
  TRY(::orvane::zreport::handler::Bind(e));
  return {};
}

}  // namespace

std::shared_ptr<const frame::EntryPoints> Bound() {
  // A function-local static is initialised once even if several threads arrive together; the
  // others wait.
  static const std::shared_ptr<const frame::EntryPoints> bound = [] {
    auto e = std::make_shared<frame::EntryPoints>();
    if (auto r = BindAll(*e); !r) logger::Fatalf("binding the processor entry points: %v", r.error());
    return e;
  }();
  return bound;
}

}  // namespace orvane::composition::processors
