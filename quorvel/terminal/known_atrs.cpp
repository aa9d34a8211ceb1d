/*
 * Builds the table that pairs known card ATRs with readable names, and the identifier of the
 * applet. The ATRs are written as spaced hex text and turned into bytes by a local helper when the
 * table is initialised.
 */
#include "quorvel/terminal/terminal.h"

namespace quorvel::terminal {
namespace {

// Pairs digits through hi, where -1 means no digit is waiting: for "3B", 3 is held, B gives 11,
// and 3 << 4 | 11 is 0x3B. A lone last digit is dropped.
sc::ATR FromHex(std::string_view hex) {
  sc::ATR out;
  int hi = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    // Takes digits and capital letters only; a small b would give 43 and spoil the byte.
    const int v = c <= '9' ? c - '0' : c - 'A' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

}  // namespace

// Some rows differ only in their last two bytes, such as those ending 00 28 and 01 29, so a lookup
// must compare whole ATRs.
const std::vector<ATRInfo> KnownATRs = {
    {FromHex("3B FC 18 00 00 81 31 80 45 90 67 46 4A 01 00 31 70 00 00 00 00 2A"), "FEITIAN_USB_JAVACARD_1 (blue)"},
    {FromHex("3B FC 18 00 00 81 31 80 45 90 67 46 4A 01 01 52 04 00 00 00 00 3C"), "FEITIAN_USB_JAVACARD_2 (blue)"},
    {FromHex("3B FC 18 00 00 81 31 80 45 90 67 46 4A 01 01 58 06 00 00 00 00 34"), "FEITIAN_USB_JAVACARD_3 (violet)"},
    {FromHex("3B FC 18 00 00 81 31 80 45 90 67 46 4A 01 01 68 04 00 00 00 00 06"), "FEITIAN_USB_JAVACARD_4 (violet)"},
    {FromHex("3B 9C 95 80 81 1F 03 90 67 46 4A 01 00 96 04 F2 72 FE 00 02"), "FEITIAN_JAVACARD_1"},
    {FromHex("3B 9C 95 80 81 1F 03 90 67 46 4A 01 00 98 04 F2 72 FE 00 0C"), "FEITIAN_JAVACARD_2"},
    {FromHex("3B FC 18 00 00 81 31 80 45 90 67 46 4A 01 01 46 04 00 00 00 00 28"), "FEITIAN_JAVACARD_3"},
    {FromHex("3B 8C 80 01 90 67 46 4A 01 01 27 04 F2 72 FE 00 AB"), "FEITIAN_JAVACARD_4 (NFC)"},
    {FromHex("3B FD 96 00 00 80 31 FE 45 53 4C 4A 35 32 47 78 78 79 79 79 7A 43 34"), "INFINEON_JAVACARD_1"},
    {FromHex("3B FD 96 00 00 80 31 FE 45 53 4C 4A 35 32 47 78 78 79 79 79 7A 52 25"), "INFINEON_JAVACARD_2"},
    {FromHex("3B 88 80 01 E1 00 00 01 77 81 83 00 9C"), "INFINEON_JAVACARD_3"},
    {FromHex("3B FD 96 00 00 81 31 FE 45 53 4C 4A 35 32 47 78 78 79 79 79 7A 52 24"), "INFINEON_JAVACARD_4"},
    {FromHex("3B 80 80 01 01"), "NXP_JAVACARD_1"},
    {FromHex("3B D5 18 FF 81 91 FE 1F C3 80 73 C8 21 10 0A"), "TOLMA_JAVACARD_1"},
    {FromHex("3B FC 18 00 00 81 31 80 45 90 67 46 4A 01 01 46 04 00 00 00 01 29"), "TOLMA_JAVACARD_3"},
    {FromHex("3B B7 96 00 81 31 FE 45 D0 00 30 00 00 FF 07 32"), "TOLMA_JAVACARD_4"},
};

const AppletID AppletAID = {'f', 'i', 's', 'c', 'a', 'l', 'd', 'r', 'i', 'v', 'e', 'S', '0', '1'};

}  // namespace quorvel::terminal
