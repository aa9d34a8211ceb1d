// The older receipt formats 4 to 10: one descriptor per format, the one place where the formats
// differ. The records (records.h) are those of format 10, the richest; a format's descriptor
// says which of their fields its bodies carry, names its tag paths and holds its sentinels. The
// decoding (records.h), the total block, validation and hash (receipt_codec.h) are one code for
// every format, driven by the descriptor.
//
// Fields by format (all formats: the receipt's 01 02 03 04 0a and 8e, the item's 01..0b):
//
//   format  item 11  item 12  item 81      item 0c         8d refund  8f extra info    rows
//                    (owner)  (commission) (commission TIN)           fields
//     4       -        -        -            yes             -          -               19
//     5       -        -        yes          -               yes        01-04 0a        29
//     6      yes       -        yes          -               yes        01-04 0a        30
//     7      yes       -        yes          -               yes        01-06 0a        32
//     8      yes       -        yes          -               yes        01-07 0a        33
//     9      yes      yes       yes          -               yes        01-07 0a        34
//    10      yes      yes       yes          -               yes        01-0b           37
//
// Tag-name tables map the text of a leaf tag path ("8d.8c.81.01", from the body's tag 8d down)
// to the field's path name ("Receipt.Item.CommissionInfo.TIN"); the receipt processors use them
// to recognise a body's tag paths (a path that is no key is not part of the format).
//
// Thread safety: the descriptors and their tables are built once at start-up and only read
// afterwards; any thread may use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/common/lib/errors/errors.h"

namespace orvane::common::lib::receipt::older {

namespace errors = ::orvane::common::lib::errors;

// One row of a tag-name table.
struct TagName {
  std::string Path;   // "8d.8c.01"
  std::string Field;  // "Receipt.Item.Name"
};

// A format's tag-name table: rows in table order, looked up by path text.
class TagNames {
 public:
  explicit TagNames(std::vector<TagName> rows) : rows_(std::move(rows)) {}
  // The field path name of a tag path text, or null when the path is no key.
  const std::string* Find(std::string_view path) const;
  bool Contains(std::string_view path) const { return Find(path) != nullptr; }
  std::size_t size() const { return rows_.size(); }
  auto begin() const { return rows_.begin(); }
  auto end() const { return rows_.end(); }

 private:
  std::vector<TagName> rows_;
};

struct Format {
  int Version = 0;  // 4 .. 10
  // Item fields beyond those every format has.
  bool ItemPackageCode = false;     // 11
  bool ItemOwnerType = false;       // 12
  bool ItemCommissionInfo = false;  // 81
  bool ItemCommissionTIN = false;   // 0c (format 4)
  // Receipt containers beyond the location.
  bool RefundInfo = false;  // 8d
  bool ExtraInfo = false;   // 8f: TIN, PINFL, CarNumber, PhoneNumber, Other
  // Extra info fields beyond those.
  bool ExtraQRPayment = false;     // 05 QRPaymentID, 06 QRPaymentProvider
  bool ExtraCashedOut = false;     // 07 CashedOutFromCard
  bool ExtraCard = false;          // 08 PPTID, 09 CardType, 0b CardNumber

  // "illegal data format" (validation and body counts) and "illegal calculaton" (total block
  // arithmetic): each use yields a fresh record; errors::Is matches them.
  errors::ErrorFactory ErrIllegalDataFormat = errors::ErrorMessage("illegal data format");
  errors::ErrorFactory ErrIllegalCalculation = errors::ErrorMessage("illegal calculaton");

  // The format's table (ReceiptTagNames; ReceiptV4TagNames of format 4).
  const TagNames& ReceiptTagNames() const { return *names_; }

 private:
  friend struct FormatTable;
  const TagNames* names_ = nullptr;
};

// The descriptors of formats 4 to 10.
const Format& Format4();
const Format& Format5();
const Format& Format6();
const Format& Format7();
const Format& Format8();
const Format& Format9();
const Format& Format10();
// The descriptor of a format version, or null for a version other than 4 to 10.
const Format* FormatOf(int version);

}  // namespace orvane::common::lib::receipt::older
