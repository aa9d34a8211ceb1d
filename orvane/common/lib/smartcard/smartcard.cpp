/*
 * Turns card bytes into text and back into checked values: it builds short commands, judges their
 * length fields, splits an answer into data and status word, and names PC/SC return codes. The
 * printing of a command rests on the validity check, which runs first, so the later indexing stays
 * inside the bytes. The T=0 helpers both read the process-wide switch and do nothing while it is
 * off; the exchange template in the header calls one before sending and the other on the first
 * answer.
 */
#include "orvane/common/lib/smartcard/smartcard.h"

#include <algorithm>
#include <iterator>

namespace orvane::common::lib::smartcard {

using format::Sprintf;

std::string ATR::String() const { return Sprintf("%x", static_cast<const std::vector<std::uint8_t>&>(*this)); }

bool CommandAPDU::IsValid() const {
  // One-byte length arithmetic, as the card sees a length field.
  const std::uint8_t l = static_cast<std::uint8_t>(size());
  // The length has already wrapped, so 260 bytes count as 4 and pass, while 259 count as 3 and are
  // refused here.
  if (l < 4) return false;
  if (l == 4 || l == 5) return true;
  const std::uint8_t lc = (*this)[4];
  const std::uint8_t d = static_cast<std::uint8_t>(l - 5);
  // With Lc 2, seven bytes give d = 2 (data only) and eight give d = 3 (data and Le); six or nine
  // are refused. Lc FF makes the upper bound wrap to 0, so no d satisfies both tests.
  return lc <= d && d <= static_cast<std::uint8_t>(lc + 1);
}

std::string CommandAPDU::String() const {
  if (!IsValid()) return "Invalid APDU";
  const auto& a = *this;
  std::string s = Sprintf("%02X %02X %02X %02X", a[0], a[1], a[2], a[3]);
  if (size() > 4) s += Sprintf(" %02X", a[4]);
  if (size() > 5) {
    const std::span<const std::uint8_t> all(a);
    // Lc 2 in a seven-byte command matches 2 + 5, so everything after Lc is data; an eighth byte
    // leads to the other branch and is printed apart as Le.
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
// The size test comes first because size() - 2 is unsigned and would wrap to a huge index for an
// answer of one byte or none.
std::uint8_t ResponseAPDU::SW1() const { return size() < 2 ? 0 : (*this)[size() - 2]; }
std::uint8_t ResponseAPDU::SW2() const { return size() < 2 ? 0 : (*this)[size() - 1]; }

std::span<const std::uint8_t> ResponseAPDU::Data() const {
  if (size() <= 2) return {};
  // The span points into this answer's storage, so it must not outlive the answer or a change of
  // its size.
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
  // Only the low byte of the length fits here, hence the limit of 255 data bytes: 256 would be
  // written as 00.
  c[4] = static_cast<std::uint8_t>(data.size());
  std::copy(data.begin(), data.end(), c.begin() + 5);
  return c;
}

errors::Result<ResponseAPDU> Response(std::vector<std::uint8_t> b) {
  // The check runs before the move, so a caller of the accessors behind it can count on a real
  // status word.
  if (b.size() < 2) return errors::Errorf("invalid response size %d, it shouldn't be less %v", b.size(), 2);
  return ResponseAPDU(std::move(b));
}

CommandAPDU AdaptT0Command(const CommandAPDU& command) {
  CommandAPDU c = command;
  // A relaxed load is enough because no other data is published through the flag. Commands of five
  // bytes or more already carry a length byte and are left alone.
  if (AdaptT0Protocol.load(std::memory_order_relaxed) && c.size() == 4) c.push_back(0x00);
  return c;
}

std::optional<CommandAPDU> T0GetResponse(std::span<const std::uint8_t> answer) {
  // The size is tested before the first byte is read, so an empty answer is fine. 61 10 becomes 00
  // C0 00 00 10, the second byte serving as Le.
  if (!AdaptT0Protocol.load(std::memory_order_relaxed) || answer.size() != 2 || answer[0] != 0x61) {
    return std::nullopt;
  }
  return Command2(0x00, 0xC0, 0x00, 0x00, answer[1]);
}

namespace {

// Order matters: the position is the code minus 0x80100001, so 0x8010000F takes entry 14,
// SCARD_E_PROTO_MISMATCH.
constexpr const char* kErrorNames[] = {
    "SCARD_F_INTERNAL_ERROR",          "SCARD_E_CANCELLED",
    "SCARD_E_INVALID_HANDLE",          "SCARD_E_INVALID_PARAMETER",
    "SCARD_E_INVALID_TARGET",          "SCARD_E_NO_MEMORY",
    "SCARD_F_WAITED_TOO_LONG",         "SCARD_E_INSUFFICIENT_BUFFER",
    "SCARD_E_UNKNOWN_READER",          "SCARD_E_TIMEOUT",
    "SCARD_E_SHARING_VIOLATION",       "SCARD_E_NO_SMARTCARD",
    "SCARD_E_UNKNOWN_CARD",            "SCARD_E_CANT_DISPOSE",
    "SCARD_E_PROTO_MISMATCH",          "SCARD_E_NOT_READY",
    "SCARD_E_INVALID_VALUE",           "SCARD_E_SYSTEM_CANCELLED",
    "SCARD_F_COMM_ERROR",              "SCARD_F_UNKNOWN_ERROR",
    "SCARD_E_INVALID_ATR",             "SCARD_E_NOT_TRANSACTED",
    "SCARD_E_READER_UNAVAILABLE",      "SCARD_P_SHUTDOWN",
    "SCARD_E_PCI_TOO_SMALL",           "SCARD_E_READER_UNSUPPORTED",
    "SCARD_E_DUPLICATE_READER",        "SCARD_E_CARD_UNSUPPORTED",
    "SCARD_E_NO_SERVICE",              "SCARD_E_SERVICE_STOPPED",
    "SCARD_E_UNEXPECTED",              "SCARD_E_ICC_INSTALLATION",
    "SCARD_E_ICC_CREATEORDER",         "SCARD_E_UNSUPPORTED_FEATURE",
    "SCARD_E_DIR_NOT_FOUND",           "SCARD_E_FILE_NOT_FOUND",
    "SCARD_E_NO_DIR",                  "SCARD_E_NO_FILE",
    "SCARD_E_NO_ACCESS",               "SCARD_E_WRITE_TOO_MANY",
    "SCARD_E_BAD_SEEK",                "SCARD_E_INVALID_CHV",
    "SCARD_E_UNKNOWN_RES_MNG",         "SCARD_E_NO_SUCH_CERTIFICATE",
    "SCARD_E_CERTIFICATE_UNAVAILABLE", "SCARD_E_NO_READERS_AVAILABLE",
    "SCARD_E_COMM_DATA_LOST",          "SCARD_E_NO_KEY_CONTAINER",
    "SCARD_E_SERVER_TOO_BUSY",
};
constexpr const char* kWarningNames[] = {
    "SCARD_W_UNSUPPORTED_CARD", "SCARD_W_UNRESPONSIVE_CARD", "SCARD_W_UNPOWERED_CARD",
    "SCARD_W_RESET_CARD",       "SCARD_W_REMOVED_CARD",      "SCARD_W_SECURITY_VIOLATION",
    "SCARD_W_WRONG_CHV",        "SCARD_W_CHV_BLOCKED",       "SCARD_W_EOF",
    "SCARD_W_CANCELLED_BY_USER", "SCARD_W_CARD_NOT_AUTHENTICATED ",
};
// These sizes equal the widths of the two code ranges below; a dropped entry stops the build
// instead of letting a lookup run past the table.
static_assert(std::size(kErrorNames) == 0x31);
static_assert(std::size(kWarningNames) == 0x0B);

}  // namespace

std::string PCSCErrorString(std::uint32_t rv) {
  // Codes between the two ranges, 0x80100032 to 0x80100064, match neither test and get the
  // fallback text, as 0 does.
  if (rv >= 0x80100001u && rv <= 0x80100031u) return kErrorNames[rv - 0x80100001u];
  if (rv >= 0x80100065u && rv <= 0x8010006Fu) return kWarningNames[rv - 0x80100065u];
  return "Unknown error";
}

}  // namespace orvane::common::lib::smartcard
