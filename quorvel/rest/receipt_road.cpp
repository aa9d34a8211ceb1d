// The receipt registration road: GetTXID turns the POS's JSON receipt into the format-20 body
// and total block, checks it (time against the drive, a purchase refund online with the
// operator) and journals it under a TXID; RegisterTXID has the drive register the total block,
// enciphers the body with the drive's cipher key, journals the full receipt for the operator
// and answers the fiscal sign with the receipt's QR code.
#include <algorithm>
#include <ctime>
#include <string>
#include <unordered_set>

#include "orvane/common/lib/bcd/bcd.h"
#include "orvane/common/lib/bcd/packed_time.h"
#include "orvane/common/lib/crypter/crypter0300/crypter.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/receipt/receipt20/receipt_codec.h"
#include "orvane/common/lib/receipt/timetext/timetext.h"
#include "quorvel/rest/answers.h"
#include "quorvel/rest/api.h"
#include "quorvel/rest/receipt_road.h"

namespace quorvel::rest {
namespace {

namespace bcd = ::orvane::common::lib::bcd;
namespace format = ::orvane::common::lib::format;
namespace crypter = ::orvane::common::lib::crypter::crypter0300;
namespace logger = ::orvane::common::lib::logger;
namespace receipt20 = ::orvane::common::lib::receipt::receipt20;
namespace timetext = ::orvane::common::lib::receipt::timetext;

// Written to the journal by GetReceiptTXID. RegisterReceiptTXID takes the version from the row,
// not from here, so rows already journaled keep the version they were encoded with.
constexpr std::uint8_t kReceiptVersion = 20;
// Sixteen nines, the largest number that fits the eight bytes of a BCD8 at two decimal digits a
// byte.
constexpr std::uint64_t kMaxSeq = 9999999999999999ULL;

// The request validator of the receipt route (rules registered once).
const valid::JSONValidator& Validator() {
  // Built at the first call, which the language makes thread-safe, and shared by later requests.
  static const valid::JSONValidator v = valid::New();
  return v;
}

// "YYYYMMDDhhmmss" in the host's local zone.
std::optional<TimePoint> ParseDateTimeNS(std::string_view s) {
  // The length test guards the fixed offsets below: the last read, num(12, 2), ends at index 13.
  if (!valid::IsDateTimeNS(s) || s.size() != 14) return std::nullopt;
  auto num = [&](std::size_t at, std::size_t n) {
    // Reads n digits as a decimal number: in "20250306100000", num(0, 4) gives 2025 and num(4, 2)
    // gives 3. It tests no character itself and relies on the check above.
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  return std::chrono::system_clock::from_time_t(
      bcd::LocalWallTime(num(0, 4), num(4, 2), num(6, 2), num(8, 2), num(10, 2), num(12, 2)));
}

// "YYYYMMDDhhmmss" of a time in the local zone.
std::string CompactTime(TimePoint t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // localtime_r fills the caller's tm, where localtime would use a static buffer shared between
  // threads.
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

// The item's labels: Label, then Labels, each text once in the order of its first appearance,
// empty texts dropped. A fixed order makes one receipt always encode to one body (one TXID).
std::vector<std::string> ItemLabels(const dto::ReceiptItem& item) {
  std::vector<std::string> out;
  // The set holds views into the item's own strings, which stay unchanged during the call. Views
  // into out would dangle, since short strings move when the vector grows.
  std::unordered_set<std::string_view> seen;
  auto add = [&](const std::string& l) {
    // insert reports true only for a text not seen before. Label "A" with Labels "B", "", "A"
    // gives "A", "B".
    if (!l.empty() && seen.insert(l).second) out.push_back(l);
  };
  add(item.Label);
  for (const auto& l : item.Labels) add(l);
  return out;
}

receipt20::ReceiptItem ToModelItem(const dto::ReceiptItem& i, std::vector<std::string> labels) {
  receipt20::ReceiptItem m;
  m.Name = i.Name;
  m.Barcode = i.Barcode;
  m.Labels = std::move(labels);
  m.SPIC = i.SPIC;
  m.Units = i.Units;
  m.PackageCode = i.PackageCode;
  m.OwnerType = i.OwnerType;
  m.Price = i.Price;
  m.VATPercent = i.VATPercent;
  m.VAT = i.VAT;
  m.Amount = i.Amount;
  m.Discount = i.Discount;
  m.Other = i.Other;
  if (i.CommissionInfo) m.CommissionInfo = receipt20::CommissionInfo{i.CommissionInfo->TIN, i.CommissionInfo->PINFL};
  return m;
}

}  // namespace

errors::Error compareWithDiff(std::uint64_t a, std::uint64_t b) {
  // The larger minus the smaller, since an unsigned subtraction the other way would wrap. 50000
  // against 60000 gives 10000, which still passes; 60001 would not.
  const std::uint64_t diff = a >= b ? a - b : b - a;
  if (diff <= kMaxReceivedDiff) return {};
  return errors::Errorsf(receipt20::ErrIllegalCalculation(), "difference %v between %v and %v is larger than %v", diff,
                         a, b, kMaxReceivedDiff);
}

errors::Result<CheckedRefund> validateRefundInfo(const dto::RefundInfo* r) {
  // encodeReceipt tests for presence before it calls, so this branch serves direct callers.
  if (r == nullptr) return errors::Error("no RefundInfo passed");
  CheckedRefund out;
  auto tid = codec::NewTerminalIDFromString(r->TerminalID);
  if (!tid) return errors::Error("bad RefundInfo.TerminalID value");
  out.TerminalID = *tid;
  // The range is settled before the conversion to BCD on the next line, and zero does not count as
  // a sequence number.
  if (r->ReceiptSeq == 0 || r->ReceiptSeq > kMaxSeq) return errors::Error("bad RefundInfo.ReceiptSeq value");
  out.ReceiptSeq = bcd::NewBCD8fromLong(r->ReceiptSeq);
  auto when = ParseDateTimeNS(r->DateTime);
  if (!when) return errors::Error("bad RefundInfo.DateTime value");
  out.DateTime = std::chrono::floor<std::chrono::seconds>(*when);
  const std::string& sign = r->FiscalSign;
  // The decimal test is needed beside the hex one: "12345678901A" decodes as hex but is no fiscal
  // sign. Only the success of the parse matters; the bytes come from the text, so leading zeros
  // survive.
  const bool decimal = ParseUint(sign, 10, 64).has_value();
  auto bytes = DecodeHex(sign);
  if (!decimal || sign.size() != 12 || !bytes || bytes->size() != 6) {
    return errors::Error("bad RefundInfo.FiscalSign value");
  }
  // The size test above guarantees six bytes, exactly the size of the array. "123456789012"
  // becomes the bytes 0x12 0x34 0x56 0x78 0x90 0x12.
  std::copy(bytes->begin(), bytes->end(), out.FiscalSign.begin());
  return out;
}

// Works in a fixed order: time, refund reference, items, totals, model validation, encoding.
// Nearly every failure returns at once. Body and TotalBlock are set only at the very end, while
// Model may be partly filled after a failure, so callers must look at Errors before using anything
// else.
EncodeResult encodeReceipt(const dto::Receipt& r, valid::RefundInfoValidator* refunds) {
  EncodeResult res;
  receipt20::Receipt& m = res.Model;
  auto when = ParseDateTime(r.Time);
  if (!when) {
    res.Errors.push_back(errors::Errorsf(when.error(), "failed to parse Receipt.Time"));
    return res;
  }
  // Whole seconds, so that GetReceiptTXID can compare this time directly with the drive's last
  // operation time.
  m.Time = std::chrono::floor<std::chrono::seconds>(*when);
  m.ReceivedCash = r.ReceivedCash;
  m.ReceivedCard = r.ReceivedCard;
  m.Type = static_cast<receipt20::ReceiptType>(r.Type);
  m.Operation = static_cast<receipt20::OperationType>(r.Operation);
  m.OverwriteTotalVAT = r.OverwriteTotalVAT;
  if (r.OverwriteTotalVAT) logger::Tracef("overwriting total vat to %v", *r.OverwriteTotalVAT);

  // This pair of values is the purchase refund. For other pairs a RefundInfo in the request is
  // neither checked nor copied into the model.
  if (r.Type == 0 && r.Operation == 1) {
    if (!r.RefundInfo) {
      res.Errors.push_back(errors::Error("RefundInfo is required"));
      return res;
    }
    auto checked = validateRefundInfo(&*r.RefundInfo);
    if (!checked) {
      res.Errors.push_back(errors::Errorsf(checked.error(), "failed to validate RefundInfo"));
      return res;
    }
    // Tested after the fields, so a malformed reference gets its own error even where no online
    // check is configured.
    if (refunds == nullptr) {
      res.Errors.push_back(errors::Errorsf(errors::Error("refund check is not configured"),
                                           "failed to validate RefundInfo"));
      return res;
    }
    auto ok = refunds->Check(checked->TerminalID, checked->ReceiptSeq, bcd::PackTime(checked->DateTime),
                             checked->FiscalSign);
    // Two different failures follow: here the check itself could not be completed, below it was
    // completed and the answer was no. The nested messages keep them apart in the reply.
    if (!ok) {
      errors::Error e = errors::Errorsf(ok.error(), "failed to check RefundInfo online");
      res.Errors.push_back(errors::Errorsf(e, "failed to validate RefundInfo"));
      return res;
    }
    if (!*ok) {
      res.Errors.push_back(errors::Errorsf(errors::Error("invalid RefundInfo"), "failed to validate RefundInfo"));
      return res;
    }
    // Reached only after the online check agreed. The model takes the sequence number as the
    // request's integer; the BCD form was for the check.
    m.RefundInfo = receipt20::RefundInfo{checked->TerminalID, r.RefundInfo->ReceiptSeq, checked->DateTime,
                                         std::vector<std::uint8_t>(checked->FiscalSign.begin(), checked->FiscalSign.end())};
  }
  if (r.Location) m.Location = receipt20::Location{r.Location->Longitude, r.Location->Latitude};
  if (r.ExtraInfo) {
    const dto::ExtraInfo& e = *r.ExtraInfo;
    m.ExtraInfo = receipt20::ExtraInfo{e.TIN,   e.PINFL, e.CarNumber, e.PhoneNumber, e.QRPaymentID, e.QRPaymentProvider,
                                       e.CashedOutFromCard, e.PPTID, e.CardType, e.CardNumber, e.Other};
  }

  std::uint64_t prices = 0, reductions = 0;
  bool labelsExceeded = false;
  // The conditional yields a temporary, a copy of the list or an empty one, and the const
  // reference keeps it alive to the end of the function.
  const auto& items = r.Items ? *r.Items : std::vector<std::optional<dto::ReceiptItem>>{};
  for (std::size_t pos = 0; pos < items.size(); ++pos) {
    // A JSON array may contain null elements. Positions in these messages count from zero.
    if (!items[pos]) {
      res.Errors.push_back(errors::Errorsf(receipt20::ErrIllegalDataFormat(), "item %v is null", pos));
      return res;
    }
    const dto::ReceiptItem& item = *items[pos];
    const std::uint64_t reduction = item.Discount + item.Other;  // both at most 16 digits
    // This also protects the subtraction after the loop: as no item's reduction exceeds its price,
    // the summed reductions cannot exceed the summed prices. A price of 1000 with Discount 600 and
    // Other 500 is refused, since 1100 is more than 1000.
    if (reduction > item.Price) {
      res.Errors.push_back(errors::Errorsf(receipt20::ErrIllegalCalculation(),
                                           "item %v total discount %v shouldn't exceed item price %v", pos, reduction,
                                           item.Price));
      return res;
    }
    std::vector<std::string> labels = ItemLabels(item);
    if (labels.size() > kMaxLabels) {
      res.Errors.push_back(errors::Errorsf(receipt20::ErrIllegalDataFormat(),
                                           "item %v labels count %v shouldn't exceed %v", pos, labels.size(),
                                           kMaxLabels));
      // Unlike the other item errors this one lets the loop go on, so one reply can name several
      // items with too many labels. The flag then stops the work before validation and encoding.
      labelsExceeded = true;
      continue;
    }
    m.Items.push_back(ToModelItem(item, std::move(labels)));
    // Running totals never wrap: a sum beyond 16 digits is an arithmetic failure of its own.
    auto p = receipt20::SumAmounts(prices, item.Price);
    // The second sum is tried only when the first succeeded; otherwise d just carries a copy of
    // p's error, and the push below reports p's.
    auto d = p ? receipt20::SumAmounts(reductions, reduction) : errors::Result<std::uint64_t>(p.error());
    if (!p || !d) {
      res.Errors.push_back(!p ? p.error() : d.error());
      return res;
    }
    prices = *p;
    reductions = *d;
  }
  // With prices 500000, reductions 20000 and 475000 received, the difference is 5000 and passes.
  if (auto e = compareWithDiff(prices - reductions, r.ReceivedCash + r.ReceivedCard); !e.IsNil()) {
    res.Errors.push_back(std::move(e));
    return res;
  }
  if (labelsExceeded) return res;

  logger::Tracef("%+v", m);
  // Errors is still empty at this point, as earlier failures have returned, so the assignment
  // discards nothing.
  if (auto errs = m.Validate(); !errs.empty()) {
    res.Errors = std::move(errs);
    return res;
  }
  auto encoded = receipt20::EncodeReceipt(m);
  if (!encoded) {
    res.Errors.push_back(std::move(encoded).error());
    return res;
  }
  res.Body = std::move(encoded->Body);
  res.TotalBlock = std::move(encoded->TotalBlock);
  return res;
}

// Local checks come first, then the drive's last operation time, then the encoding, which may go
// online for a refund. The journal row is written last, so a refused receipt gets no TXID. The
// lock is held throughout.
Reply Api::GetReceiptTXID(Context& c) {
  std::lock_guard hold(*lock);
  const codec::FactoryID id = TRY(FactoryIDParam(c));
  dto::Receipt receipt;
  // An empty body skips the JSON parser and leaves a default receipt for the validator to judge.
  if (!c.Body().empty()) {
    auto bound = dto::Unmarshal<dto::Receipt>(c.Body());
    if (!bound) return Fail(bound.error(), "failed to bind body to instance");
    receipt = std::move(*bound);
  }
  if (auto ok = Validator().Validate(receipt); !ok) return Fail(ok.error(), "failed to validate Receipt");
  // encodeReceipt treats a missing list as an empty one, so both are refused here.
  if (!receipt.Items || receipt.Items->empty()) return Fail(errors::Errorf("invalid receipt"), "receipt items is empty");

  std::optional<std::chrono::sys_seconds> last;
  auto r = OnDrive(id, [&](applet0400::AppletImpl& a) -> errors::Result<void> {
    static constexpr std::uint8_t kTags[] = {0x03};
    const applet0400::FiscalMemoryInfo info = TRY(a.GetFiscalMemoryInfo(kTags));
    // Turning a missing time into an error here is what allows last to be dereferenced without a
    // test once r has succeeded.
    if (!info.LastOperationTime) return errors::Errorf("drive answered no last operation time");
    last = info.LastOperationTime;
    return {};
  });
  if (!r) return Fail(r.error(), kDriveFailed);

  EncodeResult enc = encodeReceipt(receipt, refundInfoValidator.get());
  if (!enc.Errors.empty()) {
    std::vector<errors::AnyError> chain(enc.Errors.begin(), enc.Errors.end());
    return Fail(errors::Merge(chain), "failed to encode receipt");
  }
  // Equality is refused too: after a last operation at 10:00:00 a receipt for 10:00:00 fails and
  // one for 10:00:01 passes.
  if (*last >= enc.Model.Time) {
    return Fail(ErrReceiptTimeInThePast(), "set Receipt.Time to real time",
                format::Sprintf("Receipt.Time [%v] <= FiscalMemoryInfo.LastOperationTime [%v]",
                                timetext::Long(enc.Model.Time), timetext::Long(*last)));
  }
  // The row carries the unenciphered body and the total block over to RegisterReceiptTXID, which
  // works from them and never sees the JSON receipt again.
  auto txid = sdb->NewReceiptRegisterLog(FactoryText(id), kReceiptVersion, receipt.Type, receipt.Operation, enc.Body,
                                         enc.TotalBlock);
  if (!txid) return Fail(txid.error(), "failed to get txid");
  c.JSON(*txid);
  return {};
}

// Parameters, header and journal row are read before the drive is touched, because whatever fails
// after RegisterReceipt succeeds concerns a receipt the drive has already registered.
Reply Api::RegisterReceiptTXID(Context& c) {
  std::lock_guard hold(*lock);
  const codec::FactoryID id = TRY(FactoryIDParam(c));
  auto txid = ParseUint(c.FormValue("TXID"), 10, 64);
  if (!txid) return Fail(txid.error(), "invalid TXID field value");
  const std::optional<Bytes> auth = TRY(POSAuthHeader(c));
  const std::string factory = FactoryText(id);

  auto row = sdb->GetReceiptRegisterLog(factory, *txid);
  if (!row) return Fail(row.error(), "failed to get receipt data by txid");

  Bytes answer;  // the drive's raw registration answer
  applet0400::FiscalSignInfo sign;
  Bytes header;  // the drive's raw receipt file
  auto r = OnDrive(id, [&](applet0400::AppletImpl& a) -> errors::Result<void> {
    // Sent within the same OnDrive call, ahead of the registration; if it fails, TRY leaves before
    // anything is registered. Without the header no authentication is sent.
    if (auth) TRY(SendPOSAuth(a, *auth));
    auto reg = a.RegisterReceipt(row->TotalBlock);
    if (!reg.Record) {
      // A journal failure here is only logged, so that the caller still gets the drive's own
      // error.
      if (auto stored = sdb->UpdateReceiptRegisterLogError(factory, *txid, errors::Detailed(reg.Record.error()));
          !stored) {
        logger::Warnf("failed to store registration error: %v", stored.error());
      }
      return std::move(reg.Record).error();
    }
    answer = std::move(reg.Data);
    sign = std::move(*reg.Record);
    // All three are dereferenced after the lambda without another test, so an answer lacking one
    // must end here.
    if (!sign.TerminalID || !sign.ReceiptSeq || !sign.Time) {
      return errors::Errorf("drive answered no terminal id, receipt sequence number or time");
    }
    auto file = a.GetReceiptFileBySeq(*sign.ReceiptSeq);
    if (!file.Record) return std::move(file.Record).error();
    header = std::move(file.Data);
    return {};
  });
  if (!r) return Fail(r.error(), kDriveFailed);

  const std::string tid = sign.TerminalID->String();
  const std::uint64_t seq = *sign.ReceiptSeq;
  // The body is enciphered first, so that the drive's answer and the full receipt go into the
  // journal in one commit. Without the drive's key the body would be enciphered under a key of
  // zeros, which anyone could read: refuse instead.
  auto encrypted = sign.CipherKey.empty()
                       ? errors::Result<std::vector<std::uint8_t>>(errors::Errorf("drive answered no cipher key"))
                       : crypter::Encrypt(sign.CipherKey, row->Body);
  if (!encrypted) {
    // The answer is recorded all the same: it names the registration the drive made.
    if (auto u = sdb->UpdateReceiptRegisterLog(factory, *txid, answer, tid, seq); !u) {
      return Fail(u.error(), "failed to update receipt log");
    }
    return Fail(encrypted.error(), "failed to encrypt encoded receipt");
  }
  // Version, type and operation come from the row, so the full receipt is described as it was
  // encoded.
  if (auto stored = sdb->StoreRegistration(factory, *txid, answer, tid, seq, *sign.Time, row->ReceiptVersion,
                                           row->ReceiptType, row->Operation, header, *encrypted);
      !stored) {
    return Fail(stored.error(), "failed to update receipt log");
  }

  FiscalSignInfo out;
  out.TerminalID = tid;
  out.ReceiptSeq = seq;
  out.DateTime = DateTime(*sign.Time);
  // A sign of zeros is still answered as text; only the QR code is withheld below.
  if (!sign.FiscalSign.empty()) out.FiscalSign = Hex(sign.FiscalSign);
  // Advance and credit receipts are not signed: the drive answers a sign of zeros, which no
  // receipt check accepts, so such a receipt gets no QR code.
  const bool has_sign = std::any_of(sign.FiscalSign.begin(), sign.FiscalSign.end(), [](auto b) { return b != 0; });
  if (has_sign) {
    const std::string seqText = std::to_string(seq);
    const std::string when = CompactTime(*sign.Time);
    // Without a generator the URL is an empty string and the image is left unset.
    out.QRCodeURL = qrgen ? qrgen->Url(tid, seqText, when, out.FiscalSign) : std::string();
    if (qrgen) out.QRCodeImage64 = qrgen->Generate(tid, seqText, when, out.FiscalSign);
  }
  c.JSON(dto::ToJSON(out));
  return {};
}

}  // namespace quorvel::rest
