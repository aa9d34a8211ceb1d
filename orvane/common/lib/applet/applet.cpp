/*
 * Asks a card for its version with one fixed command and turns the answer into a 16-bit number or
 * an error. The answer passes through checks that build on each other: the transmission, room for
 * a status word, the word itself, then the length of the data. A word other than success becomes
 * an SW, whose text is found by its position in a table of names.
 */
#include "orvane/common/lib/applet/applet.h"

#include <array>
#include <string_view>

#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/smartcard/iso7816/iso7816.h"

namespace orvane::common::lib::applet {
namespace {

namespace iso7816 = ::orvane::common::lib::smartcard::iso7816;

// Names of the words 9000 to 9036, one per word without a gap.
constexpr std::uint16_t kFirstNamed = iso7816::SW_NO_ERROR;
// The position is the meaning: entry i names the word 0x9000 + i, so RECEIPT_NOT_FOUND at index 8
// is 0x9008. Inserting or removing an entry in the middle renames every word after it. New names
// go at the end, with the array size raised to match; a size larger than the list would leave
// empty names.
constexpr std::array<std::string_view, 55> kNames = {
    "SUCCESS",
    "ERROR_ALREADY_INITIALIZED",
    "ERROR_NOT_INITIALIZED",
    "ERROR_CRYPTO_NOT_FINISHED",
    "ERROR_CRYPTO_NOT_STARTED",
    "ERROR_INITIALIZE_WRONG_LENGTH",
    "ERROR_RECEIPT_COUNT_ZERO",
    "ERROR_RECEIPT_INDEX_OUT_OF_BOUNDS",
    "ERROR_RECEIPT_NOT_FOUND",
    "ERROR_DATA_SIZE_NOT_SUPPORTED",
    "ERROR_RECEIPT_ALREADY_CLOSED",
    "ERROR_RECEIPT_IS_NOT_CLOSED",
    "ERROR_EXTRA_DATA_PASSED",
    "ERROR_RECEIPT_FORMAT_INVALID",
    "ERROR_RECEIPT_TOTAL_PRICE_OVERFLOW",
    "ERROR_RECEIPT_TOTAL_PRICE_MISMATCH",
    "ERROR_RECEIPT_PRICE_OVERFLOW",
    "ERROR_RECEIPT_VAT_OVERFLOW",
    "ERROR_RECEIPT_SEQ_OVERFLOW",
    "ERROR_RECEIPT_CASH_OVERFLOW",
    "ERROR_RECEIPT_CARD_OVERFLOW",
    "ERROR_RECEIPT_PARTITION_INVALID",
    "ERROR_RECEIPT_MEMORY_FULL",
    "ERROR_UNACK_DAYS_LIMIT_EXCEEDED",
    "ERROR_RECEIPT_TIME_PAST",
    "ERROR_RECEIPT_STORE_DAYS_LIMIT_EXCEEDED",
    "ERROR_LAST_TRANSACTION_TIME_FORMAT_INVALID",
    "ERROR_FIRST_RECEIPT_TRANSACTION_TIME_FORMAT_INVALID",
    "ERROR_ACKNOWLEGE_WRONG_LENGTH",
    "ERROR_ACKNOWLEGE_SIGNATURE_INVALID",
    "ERROR_ACKNOWLEGE_TERMINAL_ID_MISMATCH",
    "ERROR_ZREPORT_PARTITION_INVALID",
    "ERROR_OPEN_CLOSE_ZREPORT_WRONG_LENGTH",
    "ERROR_CLOSE_ZREPORT_TIME_PAST",
    "ERROR_ZREPORT_SPACE_IS_FULL",
    "ERROR_CURRENT_TIME_FORMAT_INVALID",
    "ERROR_RECEIPT_TRANSACTION_TIME_FORMAT_INVALID",
    "ERROR_FIRST_UNACK_TRANSACTION_TIME_NOT_FOUND",
    "ERROR_ZREPORT_INDEX_OUT_OF_BOUNDS",
    "ERROR_LOCK_CHALLENGE_INVALID",
    "ERROR_LOCKED_FOREVER",
    "ERROR_CONFIGURE_WRONG_LENGTH",
    "ERROR_CONFIGURE_SIGNATURE_INVALID",
    "ERROR_CURRENT_ZREPORT_IS_EMPTY",
    "ERROR_RECEIPT_TOTAL_PRICE_ZERO",
    "ERROR_ZREPORT_IS_NOT_OPEN",
    "ERROR_ZREPORT_OPEN_TIME_FORMAT_INVALID",
    "ERROR_SALE_REFUND_COUNT_OVERFLOW",
    "ERROR_ZREPORT_IS_ALREADY_OPEN",
    "ERROR_NOT_ENOUGH_CASH_FOR_REFUND",
    "ERROR_NOT_ENOUGH_CARD_FOR_REFUND",
    "ERROR_NOT_ENOUGH_VAT_FOR_REFUND",
    "ERROR_OPEN_ZREPORT_TIME_PAST",
    "ERROR_MAINTENANCE_REQUIRED",
    "ERROR_CONFIGURE_UNLOCK_KEY_INVALID",
};

}  // namespace

std::string SW::Error() const {
  // The last entry has index 54, so 0x9036 is still named, while 0x9037 gives index 55 and falls
  // through to "ERROR_ISO7816_9037". Words below 0x9000, such as 0x6A82, fail the first test and
  // never reach the subtraction.
  if (Code >= kFirstNamed && static_cast<std::size_t>(Code - kFirstNamed) < kNames.size()) return std::string(kNames[Code - kFirstNamed]);
  return format::Sprintf("%v_%04X", "ERROR_ISO7816", Code);
}

std::shared_ptr<const SW> NewSW(std::uint16_t code) { return std::make_shared<const SW>(code); }

errors::Result<std::uint16_t> BaseApplet::GetVersion() {
  const smartcard::CommandAPDU cmd = smartcard::Command1(0x00, 0x00, 0x00, 0x00);
  if (logging_) logger::Debugf(">> %s", cmd.String());
  auto answer = card_->TransmitAPDU(cmd);
  if (!answer) return errors::Errorsf(answer.error(), "failed to get version");
  if (logging_) logger::Debugf("<< %s", answer->String());
  // This must come before SW() and Data(), which need the two status bytes to be there. The reason
  // reported is the one smartcard::Response gives for so short an answer.
  if (answer->size() < 2) return errors::Errorsf(smartcard::Response(*answer).error(), "failed to get version");
  if (answer->SW() != iso7816::SW_NO_ERROR) return errors::Errorsf(NewSW(answer->SW()), "failed to get version");
  const auto data = answer->Data();
  // A card can report success and still send no data, so the two bytes read below are checked
  // separately.
  if (data.size() < 2) {
    return errors::Errorsf(errors::Errorf("invalid version data size %d, it shouldn't be less %v", data.size(), 2),
                           "failed to get version");
  }
  // The first byte is the high one: 03 followed by 01 gives 0x0301. Data after the second byte is
  // ignored.
  return static_cast<std::uint16_t>(data[0] << 8 | data[1]);
}

}  // namespace orvane::common::lib::applet
