/*
 * Names an operation for display; bytes outside the enumerators pass the switch and reach the
 * final return.
 */
#include "orvane/common/lib/receipt/receipt20/operation_type.h"

namespace orvane::common::lib::receipt::receipt20 {

std::string String(OperationType t) {
  switch (t) {
    case OperationType::Sale: return "Sale";
    case OperationType::Refund: return "Refund";
  }
  return "Unknown";
}

}  // namespace orvane::common::lib::receipt::receipt20
