// Any answer of a drive must decode into a record or an error without a fault: the answer-record
// decoders on every element of the input, and every reading operation of the 0400 client over
// a card that answers each command with the input.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "orvane/common/lib/applet/applet0400/account/account.h"
#include "orvane/common/lib/applet/applet0400/applet0400.h"
#include "orvane/common/lib/applet/applet0400/memory_info/memory_info.h"
#include "orvane/common/lib/tlv/tlv.h"

namespace {

namespace a4 = orvane::common::lib::applet::applet0400;
namespace errors = orvane::common::lib::errors;
namespace smartcard = orvane::common::lib::smartcard;
namespace tlv = orvane::common::lib::tlv;

// Gives the same bytes to every command, whatever it asks. An operation that sends several
// commands gets the input as the answer to each.
class ReplayCard : public smartcard::Card {
 public:
  explicit ReplayCard(std::span<const std::uint8_t> answer) : answer_(answer.begin(), answer.end()) {}
  smartcard::ATR ATR() override { return smartcard::ATR{0x3F}; }
  errors::Result<> Disconnect() override { return {}; }
  errors::Result<std::vector<std::uint8_t>> Transmit(std::span<const std::uint8_t>) override { return answer_; }
  errors::Result<smartcard::ResponseAPDU> TransmitAPDU(const smartcard::CommandAPDU&) override {
    // The input is taken as a whole response, status word included, so inputs of 0 or 1 byte also
    // test responses too short to hold one.
    return smartcard::ResponseAPDU(answer_);
  }

 private:
  std::vector<std::uint8_t> answer_;
};

// R is deduced from the decoder passed in. The decoder's result is dropped on purpose: the record
// is printed after a failure too, so a partly filled one must also convert to JSON without a
// fault.
template <class R>
void Decode(const tlv::TV& tv, a4::types::Unmarshal<R> fn) {
  tlv::UTags unknown;
  R record{};
  (void)fn(tv.TVs, tv.Tag, unknown, record);
  (void)a4::types::JSON(record).dump();
  (void)unknown.String();
}

// Unlike Decode, prints only a successful result, as an error holds no record.
template <class T>
void Dump(const errors::Result<T>& r) {
  if (r) (void)a4::types::JSON(*r).dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  // Input that is not valid TLV skips the decoders but still reaches the client below.
  if (auto tvs = tlv::Decode(in)) {
    // Every top-level element goes to all nine decoders whatever its tag, so each also meets tags
    // that are not its own.
    for (const tlv::TV& tv : *tvs) {
      Decode(tv, &a4::info::UnmarshalTLV);
      Decode(tv, &a4::memory_info::UnmarshalTLV);
      Decode(tv, &a4::account::UnmarshalTLV);
      Decode(tv, &a4::fiscal_memory_info::UnmarshalTLV);
      Decode(tv, &a4::fiscal_sign_info::UnmarshalTLV);
      Decode(tv, &a4::receipt_info::UnmarshalTLV);
      Decode(tv, &a4::receipt_file::UnmarshalTLV);
      Decode(tv, &a4::zreport_info::UnmarshalTLV);
      Decode(tv, &a4::zreport_file::UnmarshalTLV);
    }
  }

  // Declared before the applet that is built on it, so it is destroyed after it.
  ReplayCard card(in);
  a4::AppletImpl applet(card);
  (void)applet.GetVersion();
  Dump(applet.GetInfo({}));
  Dump(applet.GetFiscalMemoryInfo({}));
  (void)applet.GetUnackowledgedZReportsIndexes();
  // Index 0 is enough here, as the card ignores the command and so the index sent in it.
  Dump(applet.GetZReportInfo(0, {}));
  Dump(applet.GetZReportFile(0).Record);
  Dump(applet.GetReceiptInfo(0, {}));
  Dump(applet.GetReceiptFile(0).Record);
  Dump(applet.RegisterReceipt({}).Record);
  (void)applet.SwitchMode({});
  (void)applet.DumpPublicKey();
  // Errors are normal outcomes for random input; only a crash or a sanitizer report counts as a
  // finding.
  return 0;
}
