// The status words of the 0400 applet: the ISO 7816 words it answers (smartcard/iso7816, named
// here too) and its own words (9010 on). The applet client names a failed word by them
// (`SWError`); the emulated applet ends a command by raising one
// (javacard::framework::ISOException), and its fiscal memory returns them from its operations,
// SW_NO_ERROR for success.
//
// Thread safety: constants.
#pragma once

#include "orvane/common/lib/smartcard/iso7816/iso7816.h"

namespace orvane::common::lib::applet::applet0400::sw {

// The type and the ISO 7816 words: sw::SW, sw::SW_NO_ERROR, ...
using ::orvane::common::lib::smartcard::iso7816::SW;
using namespace ::orvane::common::lib::smartcard::iso7816;

// The applet's own words.
inline constexpr SW INVALID_DATETIME = 0x9010;
inline constexpr SW INVALID_INDEX = 0x9011;
inline constexpr SW INVALID_BCD = 0x9012;
inline constexpr SW INVALID_TYPE = 0x9013;
inline constexpr SW INVALID_OPERATION = 0x9014;
inline constexpr SW INVALID_ACK_SIGNATURE = 0x9015;
inline constexpr SW WRONG_TERMINAL_ID = 0x9016;
inline constexpr SW INVALID_SYNC_SIGNATURE = 0x9017;
inline constexpr SW WRONG_SYNC_CHALLENGE = 0x9018;
inline constexpr SW NOT_FOUND = 0x9020;
inline constexpr SW ZREPORT_IS_NOT_OPENED = 0x9021;
inline constexpr SW ZREPORT_IS_NOT_CLOSED = 0x9022;
inline constexpr SW ZREPORT_IS_ALREADY_CLOSED = 0x9023;
inline constexpr SW DATETIME_IS_IN_THE_PAST = 0x9030;
inline constexpr SW SEND_ALL_RECEIPTS_FIRST = 0x9031;
inline constexpr SW CANNOT_CLOSE_EMPTY_ZREPORT = 0x9032;
inline constexpr SW RECIPT_SEQ_MAX_VALUE_REACHED = 0x9033;
inline constexpr SW CASH_CARD_ACCUMULATOR_OVERFLOW = 0x9034;
inline constexpr SW NOT_ENOUGH_SUM_FOR_REFUND = 0x9035;
inline constexpr SW VAT_ACCUMULATOR_OVERFLOW = 0x9036;
inline constexpr SW NOT_ENOUGH_VAT_FOR_REFUND = 0x9037;
inline constexpr SW TOTAL_COUNT_OVERFLOW_OPEN_NEW_ZREPORT = 0x9040;
inline constexpr SW TOTAL_CASH_OVERFLOW_OPEN_NEW_ZREPORT = 0x9041;
inline constexpr SW TOTAL_CARD_OVERFLOW_OPEN_NEW_ZREPORT = 0x9042;
inline constexpr SW TOTAL_VAT_OVERFLOW_OPEN_NEW_ZREPORT = 0x9043;
inline constexpr SW CASH_ACCUMULATOR_OVERFLOW = 0x9044;
inline constexpr SW CARD_ACCUMULATOR_OVERFLOW = 0x9045;
inline constexpr SW LOCKED_SYNC_WITH_SERVER = 0x9090;
inline constexpr SW DATETIME_SYNC_WITH_SERVER = 0x9091;
inline constexpr SW ALREADY_POS_LOCKED = 0x9092;
inline constexpr SW POS_AUTH_FAIL = 0x9093;
inline constexpr SW ZREPORTS_MEMORY_FULL = 0x90F0;
inline constexpr SW RECEIPTS_MEMORY_FULL = 0x90F1;
inline constexpr SW NOT_ENOUGH_MEMORY = 0x90FF;

}  // namespace orvane::common::lib::applet::applet0400::sw
