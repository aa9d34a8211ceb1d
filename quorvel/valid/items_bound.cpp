// Record-level rules of the service's request records.
#include "quorvel/valid/valid.h"

namespace quorvel::valid {

void RecordRules(const ::quorvel::dto::Receipt& record, std::vector<FieldError>& out) {
  if (record.Items && record.Items->size() > kMaxReceiptItems) {
    out.push_back({"Receipt.Items", "Items", "max", std::to_string(kMaxReceiptItems)});
  }
}

}  // namespace quorvel::valid
