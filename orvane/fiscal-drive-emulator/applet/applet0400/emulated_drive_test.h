// Test helper: the emulated card with the fiscal applet installed, driven in process (raw
// commands through the card's Transmit, or our own applet client over the card), and the
// operator's side of the drive: the shared key derived with OpenSSL's curve arithmetic from the
// operator's test key, the operator's frames, and the POS's key and answers.
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <vector>

#include "orvane/common/lib/applet/applet0400/applet0400.h"
#include "orvane/common/lib/bcd/bcd.h"
#include "orvane/common/lib/bcd/packed_time.h"
#include "orvane/common/lib/codec/ack_frame.h"
#include "orvane/common/lib/codec/terminal_id.h"
#include "orvane/common/lib/testkeys/openssl_curve_test.h"
#include "orvane/common/lib/testkeys/testkeys.h"
#include "orvane/fiscal-drive-emulator/applet/applet0400/applet0400.h"
#include "orvane/fiscal-drive-emulator/device/device.h"

namespace orvane::fiscal_drive_emulator::applet::applet0400::testing {

namespace client = ::orvane::common::lib::applet::applet0400;
namespace codec = ::orvane::common::lib::codec;
namespace bcd = ::orvane::common::lib::bcd;
namespace testkeys = ::orvane::common::lib::testkeys;
using Clock = std::chrono::system_clock;
using Seconds = std::chrono::sys_seconds;

// The fiscal applet's AID and its SELECT.
inline const Bytes kAID = {'f', 'i', 's', 'c', 'a', 'l', 'd', 'r', 'i', 'v', 'e', 'S', '0', '1'};
inline Bytes SelectCommand() {
  // Sized first: g++ 12 at -O3 misreads an insert behind a 5-byte list as out of bounds.
  Bytes c(5 + kAID.size());
  const std::uint8_t header[] = {0x00, 0xA4, 0x04, 0x00, static_cast<std::uint8_t>(kAID.size())};
  std::copy(std::begin(header), std::end(header), c.begin());
  std::copy(kAID.begin(), kAID.end(), c.begin() + 5);
  return c;
}

// A short command: header, and Lc with the data when there are any.
inline Bytes Cmd(std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, const Bytes& data = {}, bool lc = true) {
  Bytes c = {0x00, ins, p1, p2};
  if (lc) {
    c.push_back(static_cast<std::uint8_t>(data.size()));
    c.insert(c.end(), data.begin(), data.end());
  }
  return c;
}

inline std::uint16_t SWOf(const Bytes& answer) {
  return answer.size() < 2 ? 0 : static_cast<std::uint16_t>(answer[answer.size() - 2] << 8 | answer.back());
}
inline Bytes DataOf(const Bytes& answer) {
  return answer.size() <= 2 ? Bytes{} : Bytes(answer.begin(), answer.end() - 2);
}
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes Packed(Seconds t) {
  const bcd::PackedTime p = bcd::PackTimeLocal(t);
  return Bytes(p.begin(), p.end());
}
inline Bytes Number(std::uint64_t v) {
  const bcd::BCD8 b = bcd::NewBCD8fromLong(v);
  return Bytes(b.begin(), b.end());
}
inline Bytes Sha256(const Bytes& data) {
  Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), out.data());
  return out;
}

// The operator's side of the test keys: the 64-byte shared key (private key x drive point).
inline Bytes OperatorSharedKey() {
  testkeys::OpenSSLCurve curve;
  return curve.Mul(testkeys::OperatorPrivateKey, testkeys::DrivePublicKey);
}

// A 64-byte frame of a 32-byte record (AES-128 ECB under the shared key's first 16 bytes, then
// SHA-256 of the shared key and the record), made without the codec's builders.
inline Bytes RawFrame(const Bytes& sharedKey, const Bytes& record) {
  Bytes out(32);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, sharedKey.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, record.data(), static_cast<int>(record.size()));
  EVP_CIPHER_CTX_free(ctx);
  const Bytes hash = Sha256(Cat({sharedKey, record}));
  return Cat({out, hash});
}

// A receipt's 68-byte total block (and optional EXTRA).
struct Block {
  Seconds time;
  std::uint8_t type = 0;
  std::uint8_t operation = 0;
  std::uint64_t cash = 0, card = 0, vat = 0;
  std::uint16_t items = 1;
  Bytes extra;
  Bytes hash = Bytes(32, 0x11);

  Bytes Bytes_() const {
    Bytes b = hash;
    for (const Bytes& v : {Number(cash), Number(card), Number(vat), Packed(time)}) b.insert(b.end(), v.begin(), v.end());
    b.push_back(type);
    b.push_back(operation);
    b.push_back(static_cast<std::uint8_t>(items >> 8));
    b.push_back(static_cast<std::uint8_t>(items));
    b.insert(b.end(), extra.begin(), extra.end());
    return b;
  }
};

// The emulated drive in process. One per test at a time (the budgets are process-wide).
class EmulatedDrive {
 public:
  explicit EmulatedDrive(std::int32_t nvm = 32768, bool debugPrint = false) {
    dev = device::NewDevice(nvm, 4096, std::chrono::nanoseconds(0));
    auto a = NewApplet({}, 0, 0, debugPrint);
    app = a.get();
    (void)dev->Install("66697363616c6472697665533031", std::move(a), {});
    Select();
    drive = std::make_unique<client::AppletImpl>(*dev);
    // The drive's clock is the host's clock from the first applied sync record on.
    now = std::chrono::floor<std::chrono::seconds>(Clock::now());
  }

  std::unique_ptr<device::Device> dev;
  App* app = nullptr;                          // owned by dev
  std::unique_ptr<client::AppletImpl> drive;   // our client over the card
  const Bytes sharedKey = OperatorSharedKey();
  Seconds now;

  Bytes Tx(const Bytes& command) { return *dev->Transmit(command); }
  std::uint16_t SW(const Bytes& command) { return SWOf(Tx(command)); }
  void Select() { (void)Tx(SelectCommand()); }
  FiscalMemory& FM() { return *app->GetFiscalMemory(); }
  codec::TerminalID TID() { return *codec::NewTerminalID(FM().TerminalID); }

  // The next second of the test clock.
  Seconds Tick(std::chrono::seconds d = std::chrono::seconds(1)) { return now += d; }

  // A sync frame for the drive's current challenge; the settings in the builder's order.
  Bytes SyncFrame(bool changeLock, bool lock, bool shrink, bool updateTime, bool posUnlock, bool fix,
                  bool maintenance) {
    return *codec::MakeServerSyncState0400(sharedKey, TID(), FM().SyncChallenge, changeLock, lock, shrink, updateTime,
                                           posUnlock, fix, maintenance, Clock::time_point(now));
  }
  // Unlocks the drive and sets its time to the test clock.
  std::uint16_t Unlock(bool maintenance = false) {
    return SW(Cmd(0x11, 0, 0, SyncFrame(true, false, false, true, false, false, maintenance)));
  }
  // Opens a Z-report at the next tick.
  std::uint16_t Open() { return SW(Cmd(0x03, 0x00, 0x00, Packed(Tick()))); }
  std::uint16_t Close() { return SW(Cmd(0x03, 0x01, 0x00, Packed(Tick()))); }
  // Registers a purchase sale at the next tick; the raw answer.
  Bytes Sale(std::uint64_t cash = 1000, std::uint64_t vat = 107, Bytes extra = {}) {
    Block b{.time = Tick(), .cash = cash, .vat = vat, .extra = std::move(extra)};
    return Tx(Cmd(0x17, 0, 0, b.Bytes_()));
  }
  // The POS's key with its hash, and its answer to a challenge.
  static Bytes PosKey() { return Bytes(32, 0x5C); }
  static Bytes PosAnswer(const Bytes& challenge) { return Sha256(Cat({PosKey(), challenge})); }
  std::uint16_t PosAuth() {
    const Bytes challenge = DataOf(Tx(Cmd(0x0C, 0x01, 0x00, {}, false)));
    return SW(Cmd(0x0C, 0x02, 0x00, PosAnswer(challenge)));
  }
};

}  // namespace orvane::fiscal_drive_emulator::applet::applet0400::testing
