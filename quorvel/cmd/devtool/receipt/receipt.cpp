/*
 * Builds one random receipt in two forms, a format-20 model and a REST record, and writes the
 * record as JSON and the model as binary files on request. Amounts are worked out from the target
 * downwards: GenerateReceipt splits it into shares, generateItem builds a price around a share,
 * and the payments are summed from the items. Values are drawn once and copied into both forms,
 * which keeps them equal. The seeded draws form one process-wide sequence, so adding, removing or
 * reordering a draw changes the values that follow it. Add registers the command and leaves the
 * work to Generate.
 */
#include "quorvel/cmd/devtool/receipt/receipt.h"

#include <openssl/rand.h>

#include <cstdio>
#include <memory>
#include <span>
#include <tuple>
#include <vector>

#include "orvane/common/lib/codec/terminal_id.h"
#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/osfile/osfile.h"
#include "orvane/common/lib/receipt/receipt20/receipt_codec.h"
#include "orvane/common/lib/receipt/timetext/timetext.h"
#include "orvane/common/lib/seeded/seeded.h"
#include "quorvel/cmd/command/command.h"

namespace quorvel::cmd::devtool::receipt {
namespace {

namespace errors = ::orvane::common::lib::errors;
namespace codec = ::orvane::common::lib::codec;
namespace format = ::orvane::common::lib::format;
namespace osfile = ::orvane::common::lib::osfile;
namespace seeded = ::orvane::common::lib::seeded;
namespace timetext = ::orvane::common::lib::receipt::timetext;

constexpr std::uint8_t kVATPercent = 12;
constexpr std::string_view kLabelAlphabet = "0123456789ABCDEFJHIJKLMNOPQRSTUVWXYZ!@#$%^&*(_+-=)";
constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// The result lies in 0..n-1, which lets pick and letter use it directly as an index; n must be at
// least 1.
std::uint64_t uniform(std::uint64_t n) { return seeded::Uniform(n); }

// Characters may repeat, as the draws are independent. n must not be negative: the cast would turn
// it into a huge size and reserve would throw.
std::string pick(std::string_view alphabet, int n) {
  std::string s;
  s.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) s += alphabet[uniform(alphabet.size())];
  return s;
}

std::string generateNumbers(int n) { return pick(kDigits, n); }
char letter() { return kLetters[uniform(kLetters.size())]; }

std::string generateFakePhoneNumber() { return "998" + generateNumbers(9); }

// Gives a form such as 12A345BC. The draws are separate statements because the operands of one +
// expression have no fixed order of evaluation, and the same seed could then give different
// numbers.
std::string generateFakeCarNumber() {
  std::string s = generateNumbers(2);
  s += letter();
  s += generateNumbers(3);
  s += letter();
  s += letter();
  return s;
}

// TIN and PINFL one time in four, then only the TIN, only the PINFL or both.
std::pair<std::string, std::string> maybeTINAndPINFL(bool& present) {
  present = uniform(4) == 0;
  if (!present) return {};
  // Both numbers are drawn before the case is chosen, so the three cases consume the same draws.
  // When present is true, at least one of the returned strings is filled.
  std::string tin = generateNumbers(9), pinfl = generateNumbers(14);
  switch (uniform(3)) {
    case 0:
      return {tin, ""};
    case 1:
      return {"", pinfl};
    default:
      return {tin, pinfl};
  }
}

// A version-4 UUID from the secure random source, in its 36-character text form.
std::string newUUID() {
  std::uint8_t b[16];
  // Without the system's random source the process cannot go on safely.
  if (RAND_bytes(b, sizeof b) != 1) std::abort();
  // The upper four bits hold the version: 0xAB becomes 0x4B, so the third group of the text starts
  // with 4.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  // The top two bits hold the variant 10: 0xFF becomes 0xBF, so the fourth group starts with 8, 9,
  // a or b.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  const std::span<const std::uint8_t> s(b);
  // Groups of 4, 2, 2, 2 and 6 bytes give 32 hex digits, and the four hyphens make it 36
  // characters.
  return format::Sprintf("%x-%x-%x-%x-%x", s.subspan(0, 4), s.subspan(4, 2), s.subspan(6, 2), s.subspan(8, 2),
                         s.subspan(10, 6));
}

errors::Result<void> writeRaw(const std::string& path, std::span<const std::uint8_t> data) {
  return osfile::WriteFile(path, data, 0644);
}

}  // namespace

// The share is fixed beforehand; the deductions are derived from it and the price is set last, so
// that subtracting them leads back to the share. A share of 0 gives zero for price, VAT, discount
// and other.
std::pair<receipt20::ReceiptItem, dto::ReceiptItem> generateItem(char letter, std::uint64_t share,
                                                                 std::uint8_t vatPercent) {
  receipt20::ReceiptItem m;
  // The name is 4 to 83 characters long.
  m.Name = std::string(uniform(80) + 4, letter);
  m.Barcode = generateNumbers(13);
  const std::uint64_t labels = uniform(5) + 1;
  for (std::uint64_t i = 0; i < labels; ++i) m.Labels.push_back(pick(kLabelAlphabet, 32));
  m.PackageCode = generateNumbers(20);
  m.SPIC = generateNumbers(17);
  m.Units = uniform(1000000000) + 1000;
  // The share already contains the tax, hence the division by 100 plus the rate: 1000 at 12
  // percent gives 12000 / 112 = 107, rounded down. Multiplying first matters, since 1000 / 112 *
  // 12 would give 96.
  m.VAT = share * vatPercent / (vatPercent + 100u);
  // One of 1000, 2000, 3000 or 4000. It does not enter into the price, which covers the whole
  // line.
  m.Amount = (uniform(4) + 1) * 1000;
  // A draw of 0 takes the default and leaves the item without deductions. For a share of 1000,
  // case 1 gives a price of 2000, and case 3 gives two deductions of 333 and a price of 1666; the
  // net amount is 1000 both times.
  switch (uniform(4)) {
    case 1:
      m.Discount = share;
      break;
    case 2:
      m.Other = share;
      break;
    case 3:
      m.Discount = share / 3;
      m.Other = share / 3;
      break;
    default:
      break;
  }
  m.Price = share + m.Discount + m.Other;
  bool commission = false;
  auto [tin, pinfl] = maybeTINAndPINFL(commission);
  // Set only when a number was drawn, so an entry with both numbers empty does not arise.
  if (commission) m.CommissionInfo = receipt20::CommissionInfo{tin, pinfl};
  m.OwnerType = static_cast<std::uint8_t>(uniform(3));
  m.VATPercent = vatPercent;

  // The record copies from m and not from new draws, and it must be complete before m is moved
  // from in the return.
  dto::ReceiptItem d;
  d.Name = m.Name;
  d.Barcode = m.Barcode;
  d.Labels = m.Labels;
  d.SPIC = m.SPIC;
  d.Units = m.Units;
  d.PackageCode = m.PackageCode;
  d.OwnerType = m.OwnerType;
  d.Price = m.Price;
  d.VATPercent = m.VATPercent;
  d.VAT = m.VAT;
  d.Amount = m.Amount;
  d.Discount = m.Discount;
  d.Other = m.Other;
  if (m.CommissionInfo) d.CommissionInfo = dto::CommissionInfo{m.CommissionInfo->TIN, m.CommissionInfo->PINFL};
  return {std::move(m), std::move(d)};
}

std::pair<receipt20::Receipt, dto::Receipt> GenerateReceipt(std::uint64_t targetSum, std::chrono::sys_seconds now,
                                                            std::uint8_t receiptType, std::uint8_t operationType) {
  receipt20::Receipt m;
  dto::Receipt d;
  // Items is optional in the record and has to exist before the loop appends through it.
  d.Items.emplace();

  const std::uint64_t n = uniform(3) + 1;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint64_t share = targetSum / n;
    // The last item takes the remainder of the division, so the shares add up exactly: a target of
    // 1 over three items gives 0, 0 and 1.
    if (i == n - 1) share += targetSum % n;
    auto [mi, di] = generateItem(static_cast<char>('A' + i % 26), share, kVATPercent);
    m.Items.push_back(std::move(mi));
    d.Items->push_back(std::move(di));
  }

  for (const auto& item : m.Items) {
    // This gives back the item's share, so the unsigned subtraction cannot wrap and the two
    // payment sums add up to targetSum.
    const std::uint64_t net = item.Price - item.Discount - item.Other;
    // True only for a draw of 9, so about one item in ten is paid in cash. An item is never split
    // between cash and card.
    if (uniform(10) > 8) {
      m.ReceivedCash += net;
    } else {
      m.ReceivedCard += net;
    }
  }

  // Two statements fix the order of the draws. Each value shifts a coordinate by at most 0.001
  // degrees: 0.5 leaves it at the centre, 0 moves it down by the full step.
  const double u = seeded::Float64();
  const double v = seeded::Float64();
  m.Location = receipt20::Location{.Longitude = 69.218415 + (2 * v - 1) / 1000, .Latitude = 41.2958 + (2 * u - 1) / 1000};
  // The two Location types declare their fields in opposite order, so naming the fields is what
  // prevents a swap.
  d.Location = dto::Location{.Latitude = m.Location->Latitude, .Longitude = m.Location->Longitude};

  receipt20::ExtraInfo x;
  bool buyer = false;
  std::tie(x.TIN, x.PINFL) = maybeTINAndPINFL(buyer);
  x.CarNumber = generateFakeCarNumber();
  x.PhoneNumber = generateFakePhoneNumber();
  x.CardType = static_cast<std::uint8_t>(uniform(3));
  x.CardNumber = "8600********" + generateNumbers(4);
  x.CashedOutFromCard = uniform(10000) + 10000;
  // This does not touch the seeded sequence, so the draws after it stay repeatable.
  x.QRPaymentID = newUUID();
  x.QRPaymentProvider = static_cast<std::uint16_t>(uniform(100));
  x.PPTID = generateNumbers(2);
  m.ExtraInfo = x;
  d.ExtraInfo = dto::ExtraInfo{.TIN = x.TIN,
                               .PINFL = x.PINFL,
                               .CarNumber = x.CarNumber,
                               .PhoneNumber = x.PhoneNumber,
                               .QRPaymentID = x.QRPaymentID,
                               .QRPaymentProvider = x.QRPaymentProvider,
                               .CashedOutFromCard = x.CashedOutFromCard,
                               .PPTID = x.PPTID,
                               .CardType = x.CardType,
                               .CardNumber = x.CardNumber,
                               .Other = x.Other};

  // Refund details belong to a refunded purchase; refunds of the other two types go without them.
  if (receiptType == 0 && operationType == 1) {
    using namespace std::chrono;
    receipt20::RefundInfo r;
    r.TerminalID = codec::NewTerminalIDFromString("ZZ000000000000").value();
    r.ReceiptSeq = 1;
    // The same moment as the record's text 20240101090405. The sign likewise has two forms, six
    // bytes here and twelve digits there.
    r.DateTime = sys_days{year{2024} / January / 1} + hours{9} + minutes{4} + seconds{5};
    r.FiscalSign.assign(6, 0);
    m.RefundInfo = std::move(r);
    d.RefundInfo = dto::RefundInfo{
        .TerminalID = "ZZ000000000000", .ReceiptSeq = 1, .DateTime = "20240101090405", .FiscalSign = "000000000000"};
  }

  m.Time = now;
  m.Type = static_cast<receipt20::ReceiptType>(receiptType);
  m.Operation = static_cast<receipt20::OperationType>(operationType);
  d.ReceivedCash = m.ReceivedCash;
  d.ReceivedCard = m.ReceivedCard;
  d.Time = timetext::DateTime(now);
  d.Type = receiptType;
  d.Operation = operationType;
  return {std::move(m), std::move(d)};
}

errors::Result<void> Generate(const Options& o) {
  // These checks come before the casts to eight bits below, which would otherwise cut a large
  // value down to a valid-looking one.
  if (o.ReceiptType > 2) return errors::Error("bad receipt-type value");
  if (o.OperationType > 1) return errors::Error("bad operation-type value");
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto [model, rest] = GenerateReceipt(o.TargetSum, now, static_cast<std::uint8_t>(o.ReceiptType),
                                       static_cast<std::uint8_t>(o.OperationType));
  const std::string json = dto::Marshal(rest, 2);
  if (o.Out == "-") {
    // Standard output gets a closing line end, while a named file holds exactly the JSON bytes.
    std::fputs((json + "\n").c_str(), stdout);
  } else {
    TRY(writeRaw(o.Out, {reinterpret_cast<const std::uint8_t*>(json.data()), json.size()}));
  }
  if (o.TLVOut.empty() && o.TotalBlockOut.empty()) return {};
  // One encoding serves both files, so body and total block belong together. The JSON is already
  // out by now and stays there if encoding fails.
  const receipt20::EncodedReceipt enc = TRY(receipt20::EncodeReceipt(model));
  if (!o.TLVOut.empty()) TRY(writeRaw(o.TLVOut, enc.Body));
  if (!o.TotalBlockOut.empty()) TRY(writeRaw(o.TotalBlockOut, enc.TotalBlock));
  return {};
}

void Add(CLI::App* devtool) {
  CLI::App* group = command::AddGroup(devtool, "receipt", "Receipt tools");
  // The parser keeps references to these fields and the run step comes after Add has returned; the
  // copy of the pointer in the lambda keeps them alive.
  auto o = std::make_shared<Options>();
  CLI::App* app = command::Add(group, "generate", "Generate JSON-receipt", {"gen"});
  app->add_option("-s,--target-sum", o->TargetSum, "Target sum of receipt")->capture_default_str();
  // The parser lets 0..255 through, so 3 reaches Generate and gets its error text, while 256 is
  // refused during parsing.
  app->add_option("-t,--receipt-type", o->ReceiptType, "Receipt type: 0 - Purchase, 1 - Advance, 2 - Credit")
      ->capture_default_str()
      ->check(CLI::Range(0, 255));
  app->add_option("-p,--operation-type", o->OperationType, "Operation type: 0 - Sale, 1 - Refund")
      ->capture_default_str()
      ->check(CLI::Range(0, 255));
  app->add_option("-o,--out", o->Out, "Output file name")->capture_default_str();
  app->add_option("--tlv-out", o->TLVOut, "TLV-encoded output file name");
  app->add_option("--total-block-out", o->TotalBlockOut, "TotalBlock output file name");
  command::AcceptAnyArguments(app);
  command::SetRun(app, [o] { return Generate(*o); });
}

}  // namespace quorvel::cmd::devtool::receipt
