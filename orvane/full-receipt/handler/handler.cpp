/*
 * Binds a file entry for each row of the version table, so that a request on a version's subject
 * runs HandleFullReceipt with that row, then lets BindPlain add to the same entry points.
 */
#include "orvane/full-receipt/handler/handler.h"

#include <string_view>

#include "orvane/full-receipt/document/document.h"
#include "orvane/full-receipt/handler/plain.h"
#include "orvane/full-receipt/handler/process_full_receipt.h"

namespace orvane::full_receipt::handler {

errors::Result<void> Bind(frame::EntryPoints& e) {
  for (const document::Row& row : document::Versions()) {
    const std::string_view subject =
        bus::ProcessorSubject(bus::FileType::FullReceipt, static_cast<std::uint8_t>(row.FileVersion));
    // Capturing `row` by reference is sound after the loop, as it refers to an element of the
    // constant table.
    TRY(e.Bind(subject,
               frame::FileEntry([&row](const frame::ProcessReceiptHandler& h, const bus::ProcessFileRequest& req) {
                 return HandleFullReceipt(row, h, req);
               })));
  }
  TRY(BindPlain(e));
  return {};
}

}  // namespace orvane::full_receipt::handler
