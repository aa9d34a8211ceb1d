/*
 * Decodes a nested sale and refund pair by passing the Account to the shared decoder, which fills
 * it.
 */
#include "orvane/common/lib/applet/applet0400/account/account.h"

namespace orvane::common::lib::applet::applet0400::account {

errors::Result<void> UnmarshalTLV(const tlv::TVS& children, std::uint8_t tag, tlv::UTags& unknown, Account& record) {
  return types::DecodeFields(children, tag, unknown, record);
}

}  // namespace orvane::common::lib::applet::applet0400::account
