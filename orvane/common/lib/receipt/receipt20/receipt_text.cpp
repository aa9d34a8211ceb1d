// The text tables of a receipt (receipt.h).
#include "orvane/common/lib/receipt/receipt20/receipt.h"
#include "orvane/common/lib/receipt/timetext/timetext.h"
#include "orvane/common/lib/texttable/texttable.h"

namespace orvane::common::lib::receipt::receipt20 {
namespace {

using texttable::Align;
using texttable::Table;

// Amounts are held in hundredths, so 10714 prints as "107.14". The signed overload serves values
// that can fall below zero, such as a final price: -100 prints as "-1.00".
std::string Money(std::int64_t v) { return format::Sprintf("%0.2f", static_cast<double>(v) / 100); }
std::string Money(std::uint64_t v) { return format::Sprintf("%0.2f", static_cast<double>(v) / 100); }
// Quantities are held in thousandths, not hundredths: 2000 prints as "2.000".
std::string Quantity(std::uint64_t v) { return format::Sprintf("%0.3f", static_cast<double>(v) / 1000); }

// The labels joined with ","; beyond 100 bytes the first 100 (never splitting a character)
// and "...".
std::string Labels(const std::vector<std::string>& labels) {
  std::string s;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) s += ',';
    s += labels[i];
  }
  constexpr std::size_t kMax = 100;
  // The limit counts bytes, not characters, and the dots come on top of it: 101 bytes of ASCII
  // become the first 100 plus "...", 103 in all.
  if (s.size() > kMax) {
    s.resize(detail::TrimmedSize(s, kMax));
    s += "...";
  }
  return s;
}

Table NewTable(std::vector<std::string> header, std::string caption) {
  Table t;
  t.SetHeader(std::move(header));
  t.SetCaption(std::move(caption));
  return t;
}

// The header, each item row and the footer are parallel lists of 17 cells matched by position, so
// a column added to one must be added to all three.
void Details(const Receipt& r, std::string& out) {
  Table t = NewTable({"Number", "Name", "Barcode", "Labels", "SPIC", "Units", "PackageCode", "OwnerType", "Price",
                      "VATPercent", "VAT", "Amount", "Discount", "Other", "Commissioner TIN", "Commissioner PINFL",
                      "Price - ( Discount + Other )"},
                     "Details");
  t.SetFooterAlignment(Align::Right);
  for (std::size_t i = 0; i < r.Items.size(); ++i) {
    const ReceiptItem& it = r.Items[i];
    // An unset owner type or commission record gives empty cells, while an owner type of 0 prints
    // "0", because presence is tested and not the value. The row number is padded to three places
    // ("  1.", " 10.") and simply grows beyond that ("1000.").
    t.Append({
        format::Sprintf("%3v.", i + 1),
        it.Name,
        it.Barcode,
        Labels(it.Labels),
        it.SPIC,
        format::Sprintf("%v", it.Units),
        it.PackageCode,
        it.OwnerType ? format::Sprintf("%v", *it.OwnerType) : std::string(),
        Money(it.Price),
        format::Sprintf("%v%%", it.VATPercent),
        Money(it.VAT),
        Quantity(it.Amount),
        Money(it.Discount),
        Money(it.Other),
        it.CommissionInfo ? it.CommissionInfo->TIN : std::string(),
        it.CommissionInfo ? it.CommissionInfo->PINFL : std::string(),
        Money(it.FinalPrice()),
    });
  }
  // Set even without items, when its sums read "0.00". The percent and quantity columns stay
  // blank, as they are not totalled.
  t.SetFooter({"", "Totals", "", "", "", "", "", "", Money(r.TotalPrice()), "", Money(r.TotalVAT()), "",
               Money(r.TotalDiscount()), Money(r.TotalOther()), "", "", Money(r.FinalPrice())});
  t.Render(out);
}

void Summary(const Receipt& r, std::string& out) {
  Table t = NewTable({"Type", "Operation", "Time", "ReceivedCash", "ReceivedCard", "TotalReceived", "Change"}, "Receipt");
  t.Append({String(r.Type), String(r.Operation), timetext::DateTime(r.Time), Money(r.ReceivedCash),
            Money(r.ReceivedCard), Money(r.TotalReceived()), Money(r.Change())});
  t.Render(out);
}

}  // namespace

// Both tables are drawn whatever the receipt holds, item table first, by appending to one string.
// The indent has no effect on the result.
std::string Receipt::MainString(std::string_view /*indent*/) const {
  std::string out;
  Details(*this, out);
  Summary(*this, out);
  return out;
}

// Each optional block gets its own table only when set, in a fixed order; with none set the result
// is an empty string.
std::string Receipt::ExtraString(std::string_view /*indent*/) const {
  std::string out;
  if (Location) {
    Table t = NewTable({"Longitude", "Latitude"}, "Location");
    t.Append({format::Sprintf("%f", Location->Longitude), format::Sprintf("%f", Location->Latitude)});
    t.Render(out);
  }
  if (RefundInfo) {
    Table t = NewTable({"TerminalID", "ReceiptSeq", "DateTime", "FiscalSign"}, "RefundInfo");
    // The terminal id and date are optional inside the block too and leave empty cells. The sign
    // prints as lowercase hex: bytes 0A 0B give "0a0b".
    t.Append({RefundInfo->TerminalID ? RefundInfo->TerminalID->String() : std::string(),
              format::Sprintf("%v", RefundInfo->ReceiptSeq),
              RefundInfo->DateTime ? timetext::DateTime(*RefundInfo->DateTime) : std::string(),
              format::Sprintf("%x", RefundInfo->FiscalSign)});
    t.Render(out);
  }
  if (ExtraInfo) {
    // The type needs its namespace here, since inside the class the bare name means the member.
    const receipt20::ExtraInfo& e = *ExtraInfo;
    Table t = NewTable({"TIN", "PINFL", "CarNumber", "PhoneNumber", "QRPaymentID", "QRPaymentProvider",
                        "CashedOutFromCard", "PPTID", "Other"},
                       "ExtraInfo");
    t.Append({e.TIN, e.PINFL, e.CarNumber, e.PhoneNumber, e.QRPaymentID, format::Sprintf("%v", e.QRPaymentProvider),
              format::Sprintf("%v", e.CashedOutFromCard), e.PPTID, e.Other});
    t.Render(out);
  }
  return out;
}

// Quoting covers the main tables alone and ignores both the plus flag and the width. A verb not
// listed writes nothing, so "%d" yields an empty string.
void Receipt::Format(format::State& st, char verb) const {
  switch (verb) {
    case 'q':
      st.Write(format::Quote(MainString("")));
      break;
    case 's':
    case 'v': {
      // The width becomes that many blanks of indent, which both text methods ignore, so "%8v"
      // prints the same as "%v". The plus flag appends the optional tables.
      const std::string indent(st.HasWidth() ? static_cast<std::size_t>(st.width) : 0, ' ');
      st.Write(MainString(indent));
      if (st.plus) st.Write(ExtraString(indent));
      break;
    }
    default:
      break;
  }
}

}  // namespace orvane::common::lib::receipt::receipt20
