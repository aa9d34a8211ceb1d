/*
 * Gives the enumerators their display names; a byte without an enumerator matches no case and
 * falls through to the final return, so a cast 7 still has a text.
 */
#include "orvane/common/lib/applet/applet0400/types/types.h"

namespace orvane::common::lib::applet::applet0400::types {

std::string String(ReceiptType t) {
  switch (t) {
    case ReceiptType::Purchase: return "Purchase";
    case ReceiptType::Advance: return "Advance";
    case ReceiptType::Credit: return "Credit";
  }
  return "Unknown";
}

std::string String(OperationType t) {
  switch (t) {
    case OperationType::Sale: return "Sale";
    case OperationType::Refund: return "Refund";
  }
  return "Unknown";
}

}  // namespace orvane::common::lib::applet::applet0400::types
