// `ExtraInfo`: buyer and payment extras of a receipt (element 8F, layout.h). The operations are
// those described in commission_info.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvane/common/lib/receipt/receipt20/commission_info.h"

namespace orvane::common::lib::receipt::receipt20 {

struct ExtraInfo {
  std::string TIN;                      // buyer's taxpayer number (9 bytes after Validate)
  std::string PINFL;                    // buyer's personal number (14)
  std::string CarNumber;                // (8)
  std::string PhoneNumber;              // (13)
  std::string QRPaymentID;              // identifier of a QR payment (36)
  std::uint16_t QRPaymentProvider = 0;  // QR payment provider code
  std::uint64_t CashedOutFromCard = 0;  // cash paid out from a card, hundredths
  std::string PPTID;                    // (16)
  std::uint8_t CardType = 0;
  std::string CardNumber;               // masked card number (16)
  std::string Other;                    // (32)

  // Texts when not empty, numbers when not zero, 09 CardType always (as the byte itself), 0B
  // CardNumber before 0A Other; an empty record is 09 01 00.
  codec::IOResult Write(codec::Writer& w) const { return detail::WriteRecord(*this, w); }
  errors::Result<std::vector<std::uint8_t>> Encode() const { return detail::EncodeRecord(*this); }
  // A 06 or 07 value that is no packed number sets the field to 0 and is no error; an empty 09
  // leaves CardType as it is, a longer one gives its first byte.
  errors::Result<void> UnmarshalTLV(const tlv::TVS& children, std::uint8_t parent, tlv::UTags& found);
  // Cuts only (byte limits above); finds nothing.
  std::vector<errors::Error> Validate();

  void Build(detail::BodyWriter& w) const;

  friend bool operator==(const ExtraInfo&, const ExtraInfo&) = default;
};

}  // namespace orvane::common::lib::receipt::receipt20
