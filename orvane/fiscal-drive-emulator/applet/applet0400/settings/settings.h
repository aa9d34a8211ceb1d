// Readers of the eight setting bytes (ACK_SETTINGS) of a decrypted acknowledgement or sync
// record from the operator. Each takes the acknowledgement view and the ACK_SETTINGS field and
// returns one byte; a position outside the buffer is a range failure.
//
//   byte 0 GetType          0 receipt acknowledgement or sync record, 1 Z-report acknowledgement
//   byte 1                  reserved
//   byte 2 MaintenanceMode  maintenance is on exactly when it equals MAINTENANCE_CODE
//   byte 3 PosUnlock        the POS binding is removed when it equals POS_UNLOCK_CODE
//   byte 4 Shrink           the X-report slots are compacted when it equals SHRINK_CODE
//   byte 5 Fix              non-zero: recount the unacknowledged receipts
//   byte 6 LockState        0 unchanged, LOCK_CODE locks, any other value unlocks
//   byte 7 UpdateTimeState  non-zero: the record's time may advance the last operation time
//
// The byte positions and the codes are those of the operator's frame builders
// (orvane/common/lib/codec/ack_layout.h), re-exported here for the fiscal memory.
//
// Thread safety: pure functions over the caller's view.
#pragma once

#include <cstdint>

#include "orvane/common/lib/codec/ack_layout.h"
#include "orvane/fiscal-drive-emulator/applet/applet0400/bufferable/bufferable.h"

namespace orvane::fiscal_drive_emulator::applet::applet0400::settings {

using bufferable::Bufferable;
using bufferable::Field;

using ::orvane::common::lib::codec::LOCK_CODE;
using ::orvane::common::lib::codec::MAINTENANCE_CODE;
using ::orvane::common::lib::codec::POS_UNLOCK_CODE;
using ::orvane::common::lib::codec::SHRINK_CODE;

std::uint8_t GetType(const Bufferable& v, Field field);
std::uint8_t MaintenanceMode(const Bufferable& v, Field field);
std::uint8_t PosUnlock(const Bufferable& v, Field field);
std::uint8_t Shrink(const Bufferable& v, Field field);
std::uint8_t Fix(const Bufferable& v, Field field);
std::uint8_t LockState(const Bufferable& v, Field field);
std::uint8_t UpdateTimeState(const Bufferable& v, Field field);

}  // namespace orvane::fiscal_drive_emulator::applet::applet0400::settings
