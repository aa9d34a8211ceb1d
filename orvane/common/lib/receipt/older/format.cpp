/*
 * Describes the older receipt formats 4 to 10: which optional fields each one carries, and the
 * names of its tags. One constant table lists the fields with a test on the format's flags, and
 * each format's name list is filtered from it. All of this is built once into a single static
 * table, and the accessors hand out references or pointers into it that stay valid until the
 * program ends.
 */
#include "orvane/common/lib/receipt/older/format.h"

#include <array>
#include <functional>

namespace orvane::common::lib::receipt::older {

// A linear search for an exact path. The result points into this object's own rows and must not
// outlive it; a path the format does not carry gives null.
const std::string* TagNames::Find(std::string_view path) const {
  for (const TagName& r : rows_) {
    if (r.Path == path) return &r.Field;
  }
  return nullptr;
}

namespace {

// Every field of every format in table order, each with the test of the formats that have it.
struct Row {
  // The tag bytes in hex from the outermost element inwards: "8d.8c.06" is field 06 of an item 8c
  // within the receipt 8d.
  const char* Path;
  const char* Field;
  // Reads the flags of a finished Format, so these have to be set before the names are filtered.
  bool (*In)(const Format&);
};

bool All(const Format&) { return true; }
bool PackageCode(const Format& f) { return f.ItemPackageCode; }
bool OwnerType(const Format& f) { return f.ItemOwnerType; }
bool CommissionTIN(const Format& f) { return f.ItemCommissionTIN; }
bool CommissionInfo(const Format& f) { return f.ItemCommissionInfo; }
bool Refund(const Format& f) { return f.RefundInfo; }
bool Extra(const Format& f) { return f.ExtraInfo; }
bool QRPayment(const Format& f) { return f.ExtraQRPayment; }
bool CashedOut(const Format& f) { return f.ExtraCashedOut; }
bool Card(const Format& f) { return f.ExtraCard; }

// Rows need not follow tag order: 11 and 12 stand between 05 and 06. Filtering keeps the order
// given here.
constexpr Row kRows[] = {
    {"8d.01", "Receipt.ReceivedCash", All},
    {"8d.02", "Receipt.ReceivedCard", All},
    {"8d.03", "Receipt.Time", All},
    {"8d.04", "Receipt.Type", All},
    {"8d.0a", "Receipt.OverwriteTotalVAT", All},
    {"8d.8c.01", "Receipt.Item.Name", All},
    {"8d.8c.02", "Receipt.Item.Barcode", All},
    {"8d.8c.03", "Receipt.Item.Label", All},
    {"8d.8c.04", "Receipt.Item.SPIC", All},
    {"8d.8c.05", "Receipt.Item.Units", All},
    {"8d.8c.11", "Receipt.Item.PackageCode", PackageCode},
    {"8d.8c.12", "Receipt.Item.OwnerType", OwnerType},
    {"8d.8c.06", "Receipt.Item.Price", All},
    {"8d.8c.07", "Receipt.Item.VATPercent", All},
    {"8d.8c.08", "Receipt.Item.VAT", All},
    {"8d.8c.09", "Receipt.Item.Amount", All},
    {"8d.8c.0a", "Receipt.Item.Discount", All},
    {"8d.8c.0b", "Receipt.Item.Other", All},
    {"8d.8c.0c", "Receipt.Item.CommissionTIN", CommissionTIN},
    {"8d.8c.81.01", "Receipt.Item.CommissionInfo.TIN", CommissionInfo},
    {"8d.8c.81.02", "Receipt.Item.CommissionInfo.PINFL", CommissionInfo},
    {"8d.8d.01", "Receipt.RefundInfo.TerminalID", Refund},
    {"8d.8d.02", "Receipt.RefundInfo.ReceiptSeq", Refund},
    {"8d.8d.03", "Receipt.RefundInfo.DateTime", Refund},
    {"8d.8d.04", "Receipt.RefundInfo.FiscalSign", Refund},
    {"8d.8e.01", "Receipt.Location.Longitude", All},
    {"8d.8e.02", "Receipt.Location.Latitude", All},
    {"8d.8f.01", "Receipt.ExtraInfo.TIN", Extra},
    {"8d.8f.02", "Receipt.ExtraInfo.PINFL", Extra},
    {"8d.8f.03", "Receipt.ExtraInfo.CarNumber", Extra},
    {"8d.8f.04", "Receipt.ExtraInfo.PhoneNumber", Extra},
    {"8d.8f.05", "Receipt.ExtraInfo.QRPaymentID", QRPayment},
    {"8d.8f.06", "Receipt.ExtraInfo.QRPaymentProvider", QRPayment},
    {"8d.8f.07", "Receipt.ExtraInfo.CashedOutFromCard", CashedOut},
    {"8d.8f.08", "Receipt.ExtraInfo.PPTID", Card},
    {"8d.8f.09", "Receipt.ExtraInfo.CardType", Card},
    {"8d.8f.0b", "Receipt.ExtraInfo.CardNumber", Card},
    {"8d.8f.0a", "Receipt.ExtraInfo.Other", Extra},
};

// The flags are positional, so their order matters at the calls below. Make(7, true, false, true,
// false, false) gives format 7 the package code and QR payment, but no owner type, cashed-out
// amount or card fields.
Format Make(int version, bool package_code, bool owner_type, bool extra_qr, bool extra_cashed_out,
            bool extra_card) {
  Format f;
  f.Version = version;
  f.ItemPackageCode = package_code;
  f.ItemOwnerType = owner_type;
  // The commission data moves with the version: format 4 has a single TIN in item field 0c, later
  // ones a nested element 81 with TIN and PINFL.
  f.ItemCommissionInfo = version >= 5;
  f.ItemCommissionTIN = version == 4;
  f.RefundInfo = version >= 5;
  f.ExtraInfo = version >= 5;
  f.ExtraQRPayment = extra_qr;
  f.ExtraCashedOut = extra_cashed_out;
  f.ExtraCard = extra_card;
  return f;
}

}  // namespace

struct FormatTable {
  // Must stay declared before names: members are initialized in declaration order, and the name
  // lists are computed from the finished formats. Slot i holds version i + 4.
  std::array<Format, 7> formats;
  std::array<TagNames, 7> names;

  // Format 4 ends up with 19 rows, the 18 common ones and its commission TIN; format 10 has every
  // row except that TIN.
  static TagNames NamesOf(const Format& f) {
    std::vector<TagName> rows;
    for (const Row& r : kRows) {
      if (r.In(f)) rows.push_back({r.Path, r.Field});
    }
    return TagNames(std::move(rows));
  }

  FormatTable()
      : formats{Make(4, false, false, false, false, false), Make(5, false, false, false, false, false),
                Make(6, true, false, false, false, false),  Make(7, true, false, true, false, false),
                Make(8, true, false, true, true, false),    Make(9, true, true, true, true, false),
                Make(10, true, true, true, true, true)},
        names{NamesOf(formats[0]), NamesOf(formats[1]), NamesOf(formats[2]), NamesOf(formats[3]),
              NamesOf(formats[4]), NamesOf(formats[5]), NamesOf(formats[6])} {
    // Each format points at its neighbour in this same object, so a copied or moved table would
    // still point into the old one. The static in Table keeps it in place.
    for (std::size_t i = 0; i < formats.size(); ++i) formats[i].names_ = &names[i];
  }
};

namespace {

// Built at start-up, before any thread may decode.
const FormatTable& Table() {
  // Initialized on the first call, so a static initializer elsewhere that asks for a format
  // earlier still gets a complete table.
  static const FormatTable t;
  return t;
}
// Nothing reads this reference; it is here to make the call happen during static initialization.
[[maybe_unused]] const FormatTable& kBuiltAtStartUp = Table();

}  // namespace

const Format& Format4() { return Table().formats[0]; }
const Format& Format5() { return Table().formats[1]; }
const Format& Format6() { return Table().formats[2]; }
const Format& Format7() { return Table().formats[3]; }
const Format& Format8() { return Table().formats[4]; }
const Format& Format9() { return Table().formats[5]; }
const Format& Format10() { return Table().formats[6]; }

const Format* FormatOf(int version) {
  // Has to precede the index: version 3 would give -1, which becomes a huge unsigned number.
  // Version 10 maps to 6, the last slot.
  if (version < 4 || version > 10) return nullptr;
  return &Table().formats[static_cast<std::size_t>(version - 4)];
}

}  // namespace orvane::common::lib::receipt::older
