/*
 * Turns a receipt type into its English name, with the return after the switch catching bytes
 * outside the enum.
 */
#include "orvane/common/lib/receipt/receipt20/receipt_type.h"

namespace orvane::common::lib::receipt::receipt20 {

std::string String(ReceiptType t) {
  switch (t) {
    case ReceiptType::Purchase: return "Purchase";
    case ReceiptType::Advance: return "Advance";
    case ReceiptType::Credit: return "Credit";
  }
  return "Unknown";
}

}  // namespace orvane::common::lib::receipt::receipt20
