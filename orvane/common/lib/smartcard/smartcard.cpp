#include "orvane/common/lib/smartcard/smartcard.h"

#include <algorithm>

namespace orvane::common::lib::smartcard {

using format::Sprintf;

std::string ATR::String() const { return Sprintf("%x", static_cast<const std::vector<std::uint8_t>&>(*this)); }

bool CommandAPDU::IsValid() const {
  // One-byte length arithmetic, as the card sees a length field.
  const std::uint8_t l = static_cast<std::uint8_t>(size());
  if (l < 4) return false;
  if (l == 4 || l == 5) return true;
  const std::uint8_t lc = (*this)[4];
  const std::uint8_t d = static_cast<std::uint8_t>(l - 5);
  return lc <= d && d <= static_cast<std::uint8_t>(lc + 1);
}

std::string CommandAPDU::String() const {
  if (!IsValid()) return "Invalid APDU";
  const auto& a = *this;
  std::string s = Sprintf("%02X %02X %02X %02X", a[0], a[1], a[2], a[3]);
  if (size() > 4) s += Sprintf(" %02X", a[4]);
  if (size() > 5) {
    const std::span<const std::uint8_t> all(a);
    if (size() == static_cast<std::uint8_t>(a[4] + 5)) {
      s += Sprintf(" %X", all.subspan(5));
    } else {
      // Data (none when Lc is 0), then the trailing Le byte: one blank between fields.
      if (size() > 6) s += Sprintf(" %X", all.subspan(5, size() - 6));
      s += Sprintf(" %02X", a.back());
    }
  }
  return s;
}

std::uint16_t ResponseAPDU::SW() const { return static_cast<std::uint16_t>(SW1() << 8 | SW2()); }
std::uint8_t ResponseAPDU::SW1() const { return size() < 2 ? 0 : (*this)[size() - 2]; }
std::uint8_t ResponseAPDU::SW2() const { return size() < 2 ? 0 : (*this)[size() - 1]; }

std::span<const std::uint8_t> ResponseAPDU::Data() const {
  if (size() <= 2) return {};
  return std::span<const std::uint8_t>(data(), size() - 2);
}

std::string ResponseAPDU::String() const {
  const std::span<const std::uint8_t> all(*this);
  if (size() > 2) return Sprintf("%X %X", all.first(size() - 2), all.last(2));
  return Sprintf("%X", all);
}

CommandAPDU Command1(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2) {
  return CommandAPDU{cla, ins, p1, p2};
}

CommandAPDU Command2(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, std::uint8_t le) {
  return CommandAPDU{cla, ins, p1, p2, le};
}

CommandAPDU Command3(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                     std::span<const std::uint8_t> data) {
  CommandAPDU c(5 + data.size());
  c[0] = cla;
  c[1] = ins;
  c[2] = p1;
  c[3] = p2;
  c[4] = static_cast<std::uint8_t>(data.size());
  std::copy(data.begin(), data.end(), c.begin() + 5);
  return c;
}

errors::Result<ResponseAPDU> Response(std::vector<std::uint8_t> b) {
  if (b.size() < 2) return errors::Errorf("invalid response size %d, it shouldn't be less %v", b.size(), 2);
  return ResponseAPDU(std::move(b));
}

CommandAPDU AdaptT0Command(const CommandAPDU& command) {
  CommandAPDU c = command;
  if (AdaptT0Protocol.load(std::memory_order_relaxed) && c.size() == 4) c.push_back(0x00);
  return c;
}

std::optional<CommandAPDU> T0GetResponse(std::span<const std::uint8_t> answer) {
  if (!AdaptT0Protocol.load(std::memory_order_relaxed) || answer.size() != 2 || answer[0] != 0x61) {
    return std::nullopt;
  }
  return Command2(0x00, 0xC0, 0x00, 0x00, answer[1]);
}

}  // namespace orvane::common::lib::smartcard
