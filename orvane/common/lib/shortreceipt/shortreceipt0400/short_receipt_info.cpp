/*
 * Decodes the signed receipt summary and renders it as text. NewShortReceiptInfo reads the fields
 * through a dump descriptor that also records them for display. The descriptor is built over a
 * copy with the key zeroed, while the key itself is taken from the input. The finished descriptor
 * stays in the info for Dump; String formats the fields directly.
 */
#include "orvane/common/lib/shortreceipt/shortreceipt0400/short_receipt_info.h"

#include <algorithm>

#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/receipt/timetext/timetext.h"

namespace orvane::common::lib::shortreceipt::shortreceipt0400 {

namespace timetext = ::orvane::common::lib::receipt::timetext;

namespace {

codec::DumpRange Range(ShortReceiptField f) {
  return {ShortReceiptInfoLayout[f].Offset, ShortReceiptInfoLayout[f].Width};
}

template <std::size_t N>
void CopyTo(std::array<std::uint8_t, N>& dst, std::span<const std::uint8_t> src) {
  // Copies no more than either side holds; a shorter source leaves the rest of dst as it was.
  std::copy_n(src.begin(), std::min(N, src.size()), dst.begin());
}

}  // namespace

errors::Result<ShortReceiptInfo> NewShortReceiptInfo(std::span<const std::uint8_t> b) {
  // The dump is made over a copy whose key bytes are zero, so it never shows the key.
  const FieldLayout key = ShortReceiptInfoLayout[kCipherKey];
  std::vector<std::uint8_t> shown(b.begin(), b.end());
  if (shown.size() > static_cast<std::size_t>(key.Offset)) {
    // The end is clamped to the input: with 120 bytes, only 108 to 119 are zeroed.
    std::fill(shown.begin() + key.Offset, shown.begin() + std::min<std::size_t>(shown.size(), key.Offset + key.Width), 0);
  }
  auto d = std::make_shared<codec::DumpDesc>("SHORT_RECEIPT_INFO", shown);

  ShortReceiptInfo info;
  CopyTo(info.ItemsHash, TRY(d->ReadBytes(Range(kItemsHash), "ItemsHash", 32)));
  info.ReceivedCash = TRY(d->ReadBCD8(Range(kReceivedCash), "ReceivedCash"));
  info.ReceivedCard = TRY(d->ReadBCD8(Range(kReceivedCard), "ReceivedCard"));
  info.TotalVAT = TRY(d->ReadBCD8(Range(kTotalVAT), "TotalVAT"));
  info.Time = TRY(d->ReadBCD8Time(Range(kTime), "Time"));
  info.Type = TRY(d->ReadByte(Range(kType), "Type"));
  info.Operation = TRY(d->ReadByte(Range(kOperation), "Operation"));
  info.ItemsCount = TRY(d->ReadShort(Range(kItemsCount), "ItemsCount"));
  CopyTo(info.Extra, TRY(d->ReadBytes(Range(kExtra), "Extra", 32)));
  info.ReceiptSeq = TRY(d->ReadBCD8(Range(kReceiptSeq), "ReceiptSeq"));
  // This must come before the subspan below, which would otherwise run past the end of a short
  // input.
  if (b.size() < static_cast<std::size_t>(key.Offset + key.Width)) {
    TRY(d->ReadBytes(Range(kCipherKey), "CipherKey", 0));  // the reader's end-of-data error
  }
  d->Add(key.Offset, key.Offset + key.Width, "CipherKey", "(redacted)");
  // Taken from b, because the descriptor's copy holds zeros here.
  CopyTo(info.CipherKey, b.subspan(key.Offset, key.Width));
  // Copies of the info share this one descriptor, which is const from now on.
  info.dump_ = std::move(d);
  return info;
}

std::string ShortReceiptInfo::String() const {
  std::string s;
  s += format::Sprintf("%-20s:%x\n", "ItemsHash", ItemsHash);
  s += format::Sprintf("%-20s:%v\n", "ReceivedCash", ReceivedCash);
  s += format::Sprintf("%-20s:%v\n", "ReceivedCard", ReceivedCard);
  s += format::Sprintf("%-20s:%v\n", "TotalVAT", TotalVAT);
  s += format::Sprintf("%-20s:%v\n", "Time", timetext::Long(Time));
  s += format::Sprintf("%-20s:%v\n", "Type", Type);
  s += format::Sprintf("%-20s:%v\n", "Operation", Operation);
  s += format::Sprintf("%-20s:%v\n", "ItemsCount", ItemsCount);
  s += format::Sprintf("%-20s:%x\n", "Extra", Extra);
  s += format::Sprintf("%-20s:%v\n", "ReceiptSeq", ReceiptSeq);
  return s;
}

// A default-constructed info has no descriptor, hence the null check.
std::string ShortReceiptInfo::Dump(std::string_view prefix) const { return dump_ ? dump_->Dump(prefix) : std::string(); }

}  // namespace orvane::common::lib::shortreceipt::shortreceipt0400
