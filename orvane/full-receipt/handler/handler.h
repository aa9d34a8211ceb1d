// The older full-receipt processors (file versions 1 and 5 to 10, services full-receipt4 to
// full-receipt10) bound into the processor frame: each pipeline is one procedure driven by a row
// of the full-receipt version table (document.h), bound once per row.
//
//   "receipt.encrypted.full.N"   HandleFullReceipt (process_full_receipt.h)
//   "receipt.plain.advance.N"    HandleAdvanceReceipt (plain.h)
//   "receipt.plain.credit.N"     HandleCreditReceipt
//   "receipt.plain.lost.N"       HandleLostReceipt
//
// Thread safety: `Bind` runs before the services start; the entry points run concurrently.
#pragma once

#include "orvane/common/lib/errors/errors.h"
#include "orvane/processor/frame/entries.h"

namespace orvane::full_receipt::handler {

namespace frame = ::orvane::processor::frame;
namespace errors = ::orvane::common::lib::errors;

// Binds the subjects of every row of the version table.
errors::Result<void> Bind(frame::EntryPoints& e);

}  // namespace orvane::full_receipt::handler
