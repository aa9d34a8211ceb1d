// The command bytes of the 0400 fiscal applet: INS and the sub-command P1 of every command.
//
// Every command is CLA 00, INS, P1, P2, and then either nothing (header only) or one Lc byte
// and Lc data bytes, also when the data is empty (... 00). There is never an Le byte, no
// chaining and no extended length: data is at most 255 bytes and every operation is one
// exchange. Indexes (of a Z-report, receipt or record slot) are signed 16-bit, high byte
// first, in P1 P2 or in the data. Only the status word 90 00 (sw::SW_NO_ERROR) is success; an answer that carries
// a record is exactly one TLV container (A0 to A5).
//
//   command                      CLA INS P1 P2   Lc and data
//   GET VERSION                  00  00  00 00   none (answer: 2 bytes, big-endian)
//   GET INFO                     00  00  01 00   tag list           -> A0
//   GET FISCAL MEMORY INFO       00  00  02 00   tag list           -> A1
//   GET UNACKNOWLEDGED ZREPORTS  00  00  03 00   none (answer: 2-byte count, 2-byte indexes)
//   GET ZREPORT INFO             00  01  ih il   tag list           -> A2
//   GET ZREPORT FILE             00  02  ih il   none               -> A4
//   ZREPORT OPEN / CLOSE         00  03  00/01 00  08, packed time
//   GET RECEIPT INFO             00  05  ih il   tag list           -> A3
//   GET RECEIPT FILE             00  06  ih il   none               -> A5
//   GET RECEIPT FILE BY SEQ      00  06  00 00   08, BCD8 sequence  -> A5
//   ACK                          00  09  ih il   the acknowledgement (index 00 00 when none)
//   DUMP F/X-REPORT, RECEIPT     00  0A  00/01/02 00  02, ih il (answer: the record)
//   DUMP PUBLIC KEY              00  0A  03 00   none (answer: the key)
//   WRITE F/X-REPORT, RECEIPT    00  0A  F0/F1/F2 00  2 + n, ih il, the record
//   SIGNED CHALLENGE AUTH        00  0B  00 00   the challenge (answer: signed)
//   POS LOCK / CHALLENGE / AUTH  00  0C  00/01/02 00  key / none / answer
//   SYNC                         00  11  00 00   the operator's sync frame
//   SWITCH MODE                  00  13  00 00   data (answer: the mode byte)
//   RECEIPT REGISTER             00  17  00 00   the total block    -> A3
//
// INS 18 (initialise production mode) has no client operation; the emulated applet refuses it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvane::common::lib::applet::applet0400::commands {

inline constexpr std::uint8_t kCLA = 0x00;
inline constexpr std::size_t kMaxData = 255;

inline constexpr std::uint8_t kInsGetInfo = 0x00;
inline constexpr std::uint8_t kGetVersion = 0x00;
inline constexpr std::uint8_t kGetInfo = 0x01;
inline constexpr std::uint8_t kGetFiscalMemoryInfo = 0x02;
inline constexpr std::uint8_t kGetUnacknowledgedZReportsIndexes = 0x03;

inline constexpr std::uint8_t kInsGetZReportInfo = 0x01;
inline constexpr std::uint8_t kInsGetZReportFile = 0x02;

inline constexpr std::uint8_t kInsZReport = 0x03;
inline constexpr std::uint8_t kZReportOpen = 0x00;
inline constexpr std::uint8_t kZReportClose = 0x01;

inline constexpr std::uint8_t kInsGetReceiptInfo = 0x05;
inline constexpr std::uint8_t kInsGetReceiptFile = 0x06;
inline constexpr std::uint8_t kInsAck = 0x09;

inline constexpr std::uint8_t kInsRecord = 0x0A;
inline constexpr std::uint8_t kDumpFReport = 0x00;
inline constexpr std::uint8_t kDumpXReport = 0x01;
inline constexpr std::uint8_t kDumpReceipt = 0x02;
inline constexpr std::uint8_t kDumpPublicKey = 0x03;
inline constexpr std::uint8_t kWriteFReport = 0xF0;
inline constexpr std::uint8_t kWriteXReport = 0xF1;
inline constexpr std::uint8_t kWriteReceipt = 0xF2;

inline constexpr std::uint8_t kInsSignedChallengeAuth = 0x0B;

inline constexpr std::uint8_t kInsPOS = 0x0C;
inline constexpr std::uint8_t kPOSLock = 0x00;
inline constexpr std::uint8_t kPOSChallenge = 0x01;
inline constexpr std::uint8_t kPOSAuth = 0x02;

inline constexpr std::uint8_t kInsSync = 0x11;
inline constexpr std::uint8_t kInsSwitchMode = 0x13;
inline constexpr std::uint8_t kInsReceiptRegister = 0x17;
inline constexpr std::uint8_t kInsInitializeProdMode = 0x18;

}  // namespace orvane::common::lib::applet::applet0400::commands
