/*
 * Answers lookups from the constant version table and holds a decoded body's tag paths against the
 * tag names of the row's format, stopping at the first stranger.
 */
#include "orvane/full-receipt/document/document.h"

#include <string>

#include "orvane/processor/frame/handler.h"

namespace orvane::full_receipt::document {

namespace frame = ::orvane::processor::frame;

std::span<const Row> Versions() { return kVersions; }

const Row* RowOf(int fileVersion) {
  // Bound by reference, since the address returned must be that of the table's own element and not
  // of a loop copy.
  for (const Row& r : kVersions) {
    if (r.FileVersion == fileVersion) return &r;
  }
  return nullptr;
}

errors::Error validateReceiptTLV(const Row& row, const tlv::TVS& nodes, std::string_view metric,
                                 const bus::ProcessFileRequest& req) {
  const older::TagNames& names = row.Format().ReceiptTagNames();
  for (const tlv::OID& oid : nodes.TagList()) {
    const std::string path = oid.String();
    if (path == "8d.8f" || names.Contains(path)) continue;
    frame::ErrorCount().Inc({std::string(metric), "unrecognized tlv tag", std::to_string(unsigned{req.ProtoVersion})});
    return errors::Errorsf(row.Format().ErrIllegalDataFormat(), "found unrecognized tlv tag oid %v in the receipt", path);
  }
  // An empty tag list skips the loop and passes.
  return {};
}

}  // namespace orvane::full_receipt::document
