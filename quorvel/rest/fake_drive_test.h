// Test helper: a fiscal drive played from a table, lent over loopback TCP in the card relay
// framing (quorvel/smartcard/relay), so that the terminal layer's emulator-address client and
// everything above it run as in production.
//
// The drive is a cardtest::TableCard: it answers each command with the table entry of exactly
// that command's bytes, and 6D 00 (instruction not supported) for anything else. `Standard()` fills the table of one
// 0400 drive: CPLC, applet selection, version 0401, drive and fiscal memory information,
// Z-report and receipt information, unacknowledged indexes and the POS commands.
//
// Connections are served one after another on the helper's own thread (the terminal layer
// makes one connection per card transaction, never two at once).
#pragma once

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvane/common/lib/bcd/bcd.h"
#include "orvane/common/lib/netio/net.h"
#include "orvane/common/lib/smartcard/cardtest/scripted_card.h"
#include "orvane/common/lib/tlv/tlv.h"
#include "quorvel/smartcard/relay/frame.h"
#include "quorvel/terminal/terminal.h"

namespace quorvel::rest::testing {

using Bytes = std::vector<std::uint8_t>;

using ::orvane::common::lib::smartcard::cardtest::Cat;
using ::orvane::common::lib::smartcard::cardtest::Hex;

// One TLV element.
inline Bytes TLV(std::uint8_t tag, const Bytes& value) {
  return ::orvane::common::lib::tlv::MustEncode(tag, std::span<const std::uint8_t>(value));
}

inline Bytes BCD(std::uint64_t v) {
  const auto b = ::orvane::common::lib::bcd::NewBCD8fromLong(v);
  return Bytes(b.begin(), b.end());
}

inline const Bytes kOK = {0x90, 0x00};

// The standard drive's values.
inline const Bytes kCPLC = Hex("4790 5167 0100 1234 5678 2021 0415 0000 0001 0203 0405 0607 0809 0A0B 0C0D 0E0F 1011 1213 1415 1617 1819");
inline const std::string kFactoryID = "479051670100123456782021041500000001";  // the CPLC's first 18 bytes
inline const Bytes kTerminalID = Hex("5A5A 0000 0000 0042");                // "ZZ000000000042"
inline const Bytes kSyncChallenge = Hex("0102030405060708");
inline const Bytes kPOSChallenge = Hex("A1A2A3A4A5A6A7A8A9AAABACADAEAFB0");
inline const Bytes kLastOperation = Hex("2025 0305 5409 0052");                // 2025-03-05 09:00:52

class FakeDrive {
 public:
  FakeDrive() {
    fd_ = ::orvane::common::lib::netio::ListenTCP("127.0.0.1:0").value();
    address_ = ::orvane::common::lib::netio::LocalAddr(fd_);
    thread_ = std::thread([this] { Loop(); });
  }
  ~FakeDrive() {
    Release();
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

  const std::string& Address() const { return address_; }

  void SetATR(Bytes atr) { card_.SetATR(std::move(atr)); }
  void On(const Bytes& command, const Bytes& answer) { card_.On(command, answer); }
  void On(std::string_view command, std::string_view answer) { On(Hex(command), Hex(answer)); }

  // The commands received so far, in order.
  std::vector<Bytes> Received() { return card_.Received(); }
  bool Got(const Bytes& command) {
    const auto received = card_.Received();
    return std::find(received.begin(), received.end(), command) != received.end();
  }

  // While held, the drive takes each command but answers only after Release; WaitHeld waits
  // until a command is waiting for its answer.
  void Hold() {
    std::lock_guard l(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard l(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  bool WaitHeld(std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return waiting_; });
  }

  // The table of a factory-fresh style 0400 drive (see the constants above).
  FakeDrive& Standard() {
    const Bytes select = Cat({Hex("00A40400 0E"), Bytes(::quorvel::terminal::AppletAID.begin(), ::quorvel::terminal::AppletAID.end())});
    On(Hex("80CA9F7F00"), Cat({Hex("9F7F"), Bytes{static_cast<std::uint8_t>(kCPLC.size())}, kCPLC, kOK}));
    On(select, kOK);
    On(Hex("00A4040000"), kOK);
    On(Hex("00000000"), Hex("0401 9000"));
    // GET INFO, default tags: locked, mode 1, no patch.
    const Bytes memory = TLV(0x80, Cat({TLV(0x01, Hex("7FFF")), TLV(0x02, Hex("0100")), TLV(0x03, Hex("0080"))}));
    On(Hex("0000010000"),
       Cat({TLV(0xA0, Cat({TLV(0x01, Hex("0401")), TLV(0x02, kCPLC), TLV(0x03, kTerminalID), TLV(0x04, kSyncChallenge),
                           TLV(0x05, Hex("00")), TLV(0x06, Hex("0304")), TLV(0x07, Hex("01")), TLV(0x08, Hex("FF")),
                           TLV(0x09, Hex("FF")), memory})),
            kOK}));
    // GET INFO of terminal id and sync challenge (state sync).
    On(Hex("000001000203 04"), Cat({TLV(0xA0, Cat({TLV(0x03, kTerminalID), TLV(0x04, kSyncChallenge)})), kOK}));
    // Fiscal memory information, default tags and tag 03 alone.
    On(Hex("0000020000"),
       Cat({TLV(0xA1, Cat({TLV(0x01, kTerminalID), TLV(0x02, BCD(5)), TLV(0x03, kLastOperation), TLV(0x05, Hex("0001")),
                           TLV(0x07, Hex("0020")), TLV(0x0B, Hex("FFFF")),
                           TLV(0x80, Cat({TLV(0x01, BCD(150000)), TLV(0x02, BCD(2500))}))})),
            kOK}));
    On(Hex("000002000103"), Cat({TLV(0xA1, TLV(0x03, kLastOperation)), kOK}));
    // Z-report 0 information (default tags): open, not closed.
    On(Hex("0001000000"),
       Cat({TLV(0xA2, Cat({TLV(0x01, kTerminalID), TLV(0x02, Hex("2025 0306 5408 0000")), TLV(0x04, Hex("0003")),
                           TLV(0x05, Hex("0000")), TLV(0x80, Cat({TLV(0x01, BCD(300)), TLV(0x02, BCD(0))})),
                           TLV(0x08, BCD(3)), TLV(0x06, BCD(5))})),
            kOK}));
    // Receipt 0 information, tags 01..06 (the type byte 3 is outside the table).
    On(Hex("000500000601020304 0506"),
       Cat({TLV(0xA3, Cat({TLV(0x01, kTerminalID), TLV(0x02, BCD(5)), TLV(0x03, Hex("2025 0306 5409 1500")),
                           TLV(0x04, Hex("123456789012")), TLV(0x05, Hex("03")), TLV(0x06, Hex("01"))})),
            kOK}));
    On(Hex("0005000500"), Hex("9020"));  // receipt 5: NOT_FOUND
    On(Hex("0005000600"), Hex("6985"));  // receipt 6: conditions not satisfied
    On(Hex("00000300"), Hex("0002 0001 0002 9000"));
    On(Hex("000C0100"), Cat({kPOSChallenge, kOK}));
    return *this;
  }

 private:
  void Loop() {
    while (true) {
      auto c = ::orvane::common::lib::netio::AcceptTCP(fd_);
      if (!c) return;
      Serve(*c);
      ::close(*c);
    }
  }

  void Serve(int c) {
    ::orvane::common::lib::netio::FdStream s(c);
    s.SetDeadline(::orvane::common::lib::netio::FdStream::Clock::now() + std::chrono::seconds(60));
    if (!::quorvel::smartcard::relay::Write(s, card_.ATR())) return;
    while (true) {
      auto cmd = ::quorvel::smartcard::relay::Read(s);
      if (!cmd) return;
      const Bytes answer = card_.Transmit(*cmd).value();
      {
        std::unique_lock l(mu_);
        waiting_ = true;
        cv_.notify_all();
        cv_.wait(l, [&] { return !hold_; });
        waiting_ = false;
      }
      if (!::quorvel::smartcard::relay::Write(s, answer)) return;
    }
  }

  int fd_ = -1;
  std::string address_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  ::orvane::common::lib::smartcard::cardtest::TableCard card_{::quorvel::terminal::KnownATRs.front().ATR};
  bool hold_ = false;
  bool waiting_ = false;
};

}  // namespace quorvel::rest::testing
