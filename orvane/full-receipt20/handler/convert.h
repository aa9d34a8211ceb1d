// The `post20` document of a version-20 receipt: joins the processor's request, the drive's
// signed header (terminal id and `ShortReceiptInfo`) and the decoded body.
//
// Totals, time, type, operation and the items count come from the header, which the drive
// signed; the items and the optional parts from the body. Texts are cut in place in the body
// record (byte counts, first bytes kept): commission TIN 9 and PINFL 14, the refunded fiscal
// sign to 6 bytes, and the extra info through its `Validate`.
//
// Thread safety: pure apart from the cuts in the given body.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "orvane/bus/bus/records.h"
#include "orvane/common/lib/codec/tcp_addr.h"
#include "orvane/common/lib/codec/terminal_id.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/post/post20/post20.h"
#include "orvane/common/lib/receipt/receipt20/receipt.h"
#include "orvane/common/lib/shortreceipt/shortreceipt0400/short_receipt_info.h"

namespace orvane::full_receipt20::handler {

namespace bus = ::orvane::bus::bus;
namespace codec = ::orvane::common::lib::codec;
namespace errors = ::orvane::common::lib::errors;
namespace post20 = ::orvane::common::lib::post::post20;
namespace receipt20 = ::orvane::common::lib::receipt::receipt20;
namespace shortreceipt0400 = ::orvane::common::lib::shortreceipt::shortreceipt0400;

// The document. `fiscalSignHash` may be empty (left out), `errs` may be empty (left out).
post20::JsonReceiptInfo convertJsonReceipt(const std::optional<bus::SenderInfo>& sender, std::uint8_t protoVersion,
                                           std::uint16_t appletVersion, const std::optional<codec::TCPAddr>& client,
                                           const codec::TerminalID& terminalID,
                                           const shortreceipt0400::ShortReceiptInfo& header, receipt20::Receipt& body,
                                           std::string_view fiscalSignHash, const std::vector<errors::Error>& errs);
// Null for null.
std::optional<post20::JsonRefundInfo> convertRefundInfo(std::optional<receipt20::RefundInfo>& r);
std::optional<post20::JsonExtraInfo> convertExtraInfo(std::optional<receipt20::ExtraInfo>& e);

}  // namespace orvane::full_receipt20::handler
