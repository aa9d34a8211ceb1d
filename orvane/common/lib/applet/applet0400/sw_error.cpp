/*
 * Turns the status word of a refused command into an error with a readable name. Names come from a
 * constant table sorted by word, which String searches by bisection; Error puts the word in hex
 * before the name. NewSW wraps a word in a shared, immutable error object. A new word needs a row
 * at its sorted place and a matching array size.
 */
#include "orvane/common/lib/applet/applet0400/sw_error.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "orvane/common/lib/format/format.h"

namespace orvane::common::lib::applet::applet0400 {
namespace {

// Sorted by word: the ISO 7816-4 words, then the applet's own (9010 on).
constexpr std::array<std::pair<std::uint16_t, std::string_view>, 59> kNames{{
    {0x6100, "SW_BYTES_REMAINING_00"},
    {0x6200, "SW_WARNING_STATE_UNCHANGED"},
    {0x6700, "SW_WRONG_LENGTH"},
    {0x6881, "SW_LOGICAL_CHANNEL_NOT_SUPPORTED"},
    {0x6882, "SW_SECURE_MESSAGING_NOT_SUPPORTED"},
    {0x6883, "SW_LAST_COMMAND_EXPECTED"},
    {0x6884, "SW_COMMAND_CHAINING_NOT_SUPPORTED"},
    {0x6982, "SW_SECURITY_STATUS_NOT_SATISFIED"},
    {0x6983, "SW_FILE_INVALID"},
    {0x6984, "SW_DATA_INVALID"},
    {0x6985, "SW_CONDITIONS_NOT_SATISFIED"},
    {0x6986, "SW_COMMAND_NOT_ALLOWED"},
    {0x6999, "SW_APPLET_SELECT_FAILED"},
    {0x6A80, "SW_WRONG_DATA"},
    {0x6A81, "SW_FUNC_NOT_SUPPORTED"},
    {0x6A82, "SW_FILE_NOT_FOUND"},
    {0x6A83, "SW_RECORD_NOT_FOUND"},
    {0x6A84, "SW_FILE_FULL"},
    {0x6A86, "SW_INCORRECT_P1P2"},
    {0x6B00, "SW_WRONG_P1P2"},
    {0x6C00, "SW_CORRECT_LENGTH_00"},
    {0x6D00, "SW_INS_NOT_SUPPORTED"},
    {0x6E00, "SW_CLA_NOT_SUPPORTED"},
    {0x6F00, "SW_UNKNOWN"},
    {0x9000, "SW_NO_ERROR"},
    {0x9010, "INVALID_DATETIME"},
    {0x9011, "INVALID_INDEX"},
    {0x9012, "INVALID_BCD"},
    {0x9013, "INVALID_TYPE"},
    {0x9014, "INVALID_OPERATION"},
    {0x9015, "INVALID_ACK_SIGNATURE"},
    {0x9016, "WRONG_TERMINAL_ID"},
    {0x9017, "INVALID_SYNC_SIGNATURE"},
    {0x9018, "WRONG_SYNC_CHALLENGE"},
    {0x9020, "NOT_FOUND"},
    {0x9021, "ZREPORT_IS_NOT_OPENED"},
    {0x9022, "ZREPORT_IS_NOT_CLOSED"},
    {0x9023, "ZREPORT_IS_ALREADY_CLOSED"},
    {0x9030, "DATETIME_IS_IN_THE_PAST"},
    {0x9031, "SEND_ALL_RECEIPTS_FIRST"},
    {0x9032, "CANNOT_CLOSE_EMPTY_ZREPORT"},
    {0x9033, "RECIPT_SEQ_MAX_VALUE_REACHED"},
    {0x9034, "CASH_CARD_ACCUMULATOR_OVERFLOW"},
    {0x9035, "NOT_ENOUGH_SUM_FOR_REFUND"},
    {0x9036, "VAT_ACCUMULATOR_OVERFLOW"},
    {0x9037, "NOT_ENOUGH_VAT_FOR_REFUND"},
    {0x9040, "TOTAL_COUNT_OVERFLOW_OPEN_NEW_ZREPORT"},
    {0x9041, "TOTAL_CASH_OVERFLOW_OPEN_NEW_ZREPORT"},
    {0x9042, "TOTAL_CARD_OVERFLOW_OPEN_NEW_ZREPORT"},
    {0x9043, "TOTAL_VAT_OVERFLOW_OPEN_NEW_ZREPORT"},
    {0x9044, "CASH_ACCUMULATOR_OVERFLOW"},
    {0x9045, "CARD_ACCUMULATOR_OVERFLOW"},
    {0x9090, "LOCKED_SYNC_WITH_SERVER"},
    {0x9091, "DATETIME_SYNC_WITH_SERVER"},
    {0x9092, "ALREADY_POS_LOCKED"},
    {0x9093, "POS_AUTH_FAIL"},
    {0x90F0, "ZREPORTS_MEMORY_FULL"},
    {0x90F1, "RECEIPTS_MEMORY_FULL"},
    {0x90FF, "NOT_ENOUGH_MEMORY"},
}};

// The search in String is correct only on sorted rows, so a misplaced row stops the build. An
// array size larger than the number of rows does too, since the extra rows would hold word 0 after
// 90FF.
static_assert(std::ranges::is_sorted(kNames, {}, &std::pair<std::uint16_t, std::string_view>::first));

}  // namespace

// The search returns the first row not below the word, which may be a different word, so equality
// is tested as well. For 6A85 it lands on 6A86, and the result is ISO7816; a word above 90FF
// reaches the end of the table. Only exact words match, so 6C10 does not take the name of 6C00.
std::string SWError::String() const {
  const std::uint16_t w = SW;
  const auto it = std::ranges::lower_bound(kNames, w, {}, &std::pair<std::uint16_t, std::string_view>::first);
  if (it != kNames.end() && it->first == w) return std::string(it->second);
  return "ISO7816";
}

// Word 9020 gives "9020 - NOT_FOUND" and the unnamed 6A85 gives "6A85 - ISO7816". The name stays
// at the end of the text, where the service looks for NOT_FOUND, so changing the format or a name
// can change its answers.
std::string SWError::Error() const { return format::Sprintf("%04X - %s", static_cast<std::uint16_t>(SW), String()); }

// The word is not checked: 9000 would also make an error, so the caller must first decide that the
// command failed.
std::shared_ptr<const SWError> NewSW(std::uint16_t sw) { return std::make_shared<const SWError>(sw); }

}  // namespace orvane::common::lib::applet::applet0400
