#include "orvane/fiscal-drive-emulator/device/device.h"

#include <cctype>
#include <cstdio>
#include <thread>

#include "orvane/common/lib/codec/factory_id.h"
#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/smartcard/iso7816/iso7816.h"
#include "orvane/fiscal-drive-emulator/javacard/framework/framework.h"
#include "orvane/fiscal-drive-emulator/javacard/lang/lang.h"
#include "orvane/fiscal-drive-emulator/mem/mem.h"

namespace orvane::fiscal_drive_emulator::device {
namespace {

namespace format = ::orvane::common::lib::format;
namespace logger = ::orvane::common::lib::logger;
namespace codec = ::orvane::common::lib::codec;
namespace iso7816 = ::orvane::common::lib::smartcard::iso7816;
using javacard::framework::ApduImpl;
using javacard::framework::ISOException;

constexpr std::array<std::uint8_t, 94> kFCI = {
    0x6F, 0x5C, 0x84, 0x08, 0xA0, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0xA5, 0x50, 0x73, 0x4A, 0x06, 0x07, 0x2A,
    0x86, 0x48, 0x86, 0xFC, 0x6B, 0x01, 0x60, 0x0C, 0x06, 0x0A, 0x2A, 0x86, 0x48, 0x86, 0xFC, 0x6B, 0x02, 0x02, 0x01,
    0x01, 0x63, 0x09, 0x06, 0x07, 0x2A, 0x86, 0x48, 0x86, 0xFC, 0x6B, 0x03, 0x64, 0x0B, 0x06, 0x09, 0x2A, 0x86, 0x48,
    0x86, 0xFC, 0x6B, 0x04, 0x02, 0x55, 0x65, 0x0B, 0x06, 0x09, 0x2B, 0x85, 0x10, 0x86, 0x48, 0x64, 0x02, 0x01, 0x03,
    0x66, 0x0C, 0x06, 0x0A, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x2A, 0x02, 0x6E, 0x01, 0x02, 0x9F, 0x65, 0x01, 0xFF};

// Card-level instructions.
constexpr std::uint8_t kInsGetData = 0xCA;
constexpr std::uint8_t kCPLCTagHigh = 0x9F, kCPLCTagLow = 0x7F;
constexpr std::uint8_t kInsSelect = 0xA4;
constexpr std::uint8_t kSelectByName = 0x04;

// An answer of the status word alone.
Bytes SW(iso7816::SW sw) {
  const auto two = sw.Bytes();
  return Bytes(two.begin(), two.end());
}

Bytes WithSuccess(std::span<const std::uint8_t> data) {
  Bytes b(data.begin(), data.end());
  const auto two = iso7816::SW_NO_ERROR.Bytes();
  b.insert(b.end(), two.begin(), two.end());
  return b;
}

std::uint8_t Packed(int v) { return static_cast<std::uint8_t>((v / 10) * 16 + v % 10); }

// "Stack: " and the raised value, then the stack of the raise, on standard output.
void PrintStack(const std::string& raised, const javacard::lang::CallStack& stack) {
  const std::string text = "Stack: " + raised + "\n" + stack.String();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string UpperAID(std::string_view aid) {
  std::string s(aid);
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class DeviceImpl final : public Device {
 public:
  explicit DeviceImpl(std::chrono::nanoseconds delay) : delay_(delay) {}

  apdu::ATR ATR() override { return apdu::ATR(kATR.begin(), kATR.end()); }
  void Connect() override {}
  errors::Result<> Disconnect() override { return {}; }

  errors::Result<void> Install(const std::string& aid, std::unique_ptr<applet::Applet> a,
                               std::span<const std::uint8_t>) override {
    applets_[UpperAID(aid)] = std::move(a);
    return {};
  }

  const std::string& Selected() const override { return selected_; }

  void Reset() override {
    if (applet::Applet* a = Find(selected_)) a->Deselect();
    selected_.clear();
  }

  errors::Result<Bytes> Process(std::span<const std::uint8_t> command) override {
    if (!apdu::CommandAPDU(command.begin(), command.end()).IsValid()) return errors::Errorf("bad apdu command");
    const std::uint8_t ins = command[1], p1 = command[2], p2 = command[3];
    const std::size_t lc = command.size() > 4 ? command[4] : 0;
    const std::span<const std::uint8_t> data =
        command.size() == lc + 5 ? command.subspan(5) : std::span<const std::uint8_t>();

    if (ins == kInsGetData && p1 == kCPLCTagHigh && p2 == kCPLCTagLow) {
      if (!selected_.empty()) return SW(iso7816::SW_INS_NOT_SUPPORTED);
      if (command.size() == 4) return WithSuccess(CPLCData());
      return WithSuccess(CPLC());
    }
    if (ins == kInsSelect && p1 == kSelectByName) {
      if (lc == 0) {  // deselect
        Reset();
        return WithSuccess(kFCI);
      }
      const std::string aid = format::Sprintf("%X", data);
      applet::Applet* a = Find(aid);
      if (a == nullptr) return SW(iso7816::SW_FILE_NOT_FOUND);
      selected_ = aid;
      a->Select();
      return CallApplet(*a, command);
    }
    if (selected_.empty()) return SW(iso7816::SW_CONDITIONS_NOT_SATISFIED);
    applet::Applet* a = Find(selected_);
    if (a == nullptr) return SW(iso7816::SW_FILE_NOT_FOUND);
    return CallApplet(*a, command);
  }

  errors::Result<std::vector<std::uint8_t>> Transmit(std::span<const std::uint8_t> command) override {
    auto answer = Process(command);
    if (!answer) {
      logger::Errorf("failed to process apdu command: %v", answer.error());
      return SW(iso7816::SW_UNKNOWN);
    }
    if (answer->empty()) return SW(iso7816::SW_NO_ERROR);
    return std::move(*answer);
  }

  errors::Result<apdu::ResponseAPDU> TransmitAPDU(const apdu::CommandAPDU& command) override {
    return apdu::NewResponseAPDU(TRY(Transmit(command)));
  }

 private:
  applet::Applet* Find(const std::string& aid) {
    if (aid.empty()) return nullptr;
    const auto it = applets_.find(aid);
    return it == applets_.end() ? nullptr : it->second.get();
  }

  errors::Result<Bytes> CallApplet(applet::Applet& a, std::span<const std::uint8_t> command) {
    Bytes buffer(kAPDUBufferSize, 0);
    std::copy_n(command.begin(), std::min(command.size(), buffer.size()), buffer.begin());
    ApduImpl apdu(std::move(buffer));
    try {
      a.Process(apdu);
    } catch (const ISOException& e) {
      const std::uint16_t sw = e.GetReason();
      // The applet's own words (9xxx, success among them) are answers; the ISO 7816 error
      // words (6xxx) are faults and show their stack.
      if ((sw & iso7816::SW_NO_ERROR) != iso7816::SW_NO_ERROR) PrintStack(format::Sprintf("%04X", sw), e.Stack());
      return SW(sw);
    } catch (const javacard::lang::Failure& f) {
      PrintStack(f.Text(), f.Stack());
      return errors::Errorf("%s", f.Text());
    } catch (const std::exception& e) {
      PrintStack(e.what(), javacard::lang::CallStack::Capture());
      return errors::Errorf("%s", e.what());
    }
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
    if (!apdu.HasOutput) return Bytes{};
    const int off = apdu.OutOff;
    const int end = javacard::lang::Add16(apdu.OutOff, apdu.OutLen);
    if (off < 0 || end < off || static_cast<std::size_t>(end) > apdu.Buffer.size()) {
      return errors::Errorf("slice bounds out of range [%d:%d] with length %d", off, end, apdu.Buffer.size());
    }
    return WithSuccess(std::span<const std::uint8_t>(apdu.Buffer).subspan(off, end - off));
  }

  std::map<std::string, std::unique_ptr<applet::Applet>> applets_;
  std::string selected_;
  std::chrono::nanoseconds delay_;
};

}  // namespace

CPLCRecord MakeCPLC(const std::tm& t) {
  CPLCRecord r{};
  r[0] = kCPLCTagHigh;
  r[1] = kCPLCTagLow;
  r[2] = static_cast<std::uint8_t>(kCPLCDataSize);
  const int year = t.tm_year + 1900;
  r[4] = Packed(year / 100 % 100);
  r[5] = Packed(year % 100);
  r[6] = Packed(t.tm_mon + 1);
  r[7] = Packed(t.tm_mday);
  r[9] = Packed(t.tm_hour);
  r[10] = Packed(t.tm_min);
  r[11] = Packed(t.tm_sec);
  return r;
}

const CPLCRecord& CPLC() {
  static const CPLCRecord record = [] {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return MakeCPLC(local);
  }();
  return record;
}

std::span<const std::uint8_t, kCPLCDataSize> CPLCData() {
  return std::span<const std::uint8_t, kCPLCSize>(CPLC()).subspan<kCPLCHeaderSize, kCPLCDataSize>();
}

std::span<const std::uint8_t> FCI() { return kFCI; }

std::unique_ptr<Device> NewDevice(std::int32_t nvmSize, std::int16_t ramSize, std::chrono::nanoseconds delay) {
  mem::Reset(nvmSize, ramSize);
  logger::Infof("Available NVM: %v Bytes", mem::NVM().AvailableMemory());
  logger::Infof("Available RAM: %v Bytes", mem::RAM().AvailableMemory());
  logger::Infof("CPLC: %x", std::span<const std::uint8_t>(CPLC()));
  if (auto id = codec::NewFactoryID(CPLCData())) logger::Infof("FactoryID: %v", *id);
  return std::make_unique<DeviceImpl>(delay);
}

}  // namespace orvane::fiscal_drive_emulator::device
