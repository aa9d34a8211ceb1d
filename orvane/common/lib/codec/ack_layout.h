// Byte layout of the operator's acknowledgement and sync-state records for applet 0400 cards,
// shared by the operator's frame builders (ack_frame.h) and the emulated card that reads them.
//
// Record, 32 bytes of plaintext:
//
//   0..7    ACK_TERMINAL_ID  the terminal id
//   8..15   ACK_SUBJECT_ID   receipt sequence number (BCD8), Z-report close time (packed time)
//                            or the drive's 8-byte sync challenge
//   16..23  ACK_SETTINGS     eight setting bytes, below
//   24..31  ACK_TIME         the operator's local time, packed
//
// Frame, 64 bytes: AES-128-ECB of the record under the first 16 bytes of the shared key
// (two blocks), then SHA-256 of the whole shared key followed by the plaintext record.
//
// Setting bytes (index within ACK_SETTINGS; the card's reader names in brackets):
//
//   0 [GetType]          0 receipt acknowledgement and sync state, 1 Z-report acknowledgement
//   1                    reserved, 0
//   2 [MaintenanceMode]  MAINTENANCE_CODE switches maintenance mode on; any other value off
//   3 [PosUnlock]        POS_UNLOCK_CODE clears the POS lock
//   4 [Shrink]           SHRINK_CODE compacts the Z-report memory
//   5 [Fix]              non-zero (FIX_CODE) asks for a recount of unacknowledged receipts
//   6 [LockState]        0 leaves the lock; LOCK_CODE locks; any other non-zero value (UNLOCK_CODE) unlocks
//   7 [UpdateTimeState]  non-zero (UPDATE_TIME_CODE) lets the card take over ACK_TIME
//
// The guard codes are fixed here once: the card compares a setting byte with them before it
// switches maintenance mode on, clears the POS lock or shrinks its memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvane::common::lib::codec {

// Field offsets and sizes.
inline constexpr std::size_t ACK_TERMINAL_ID = 0;
inline constexpr std::size_t ACK_SUBJECT_ID = 8;
inline constexpr std::size_t ACK_SETTINGS = 16;
inline constexpr std::size_t ACK_TIME = 24;
inline constexpr std::size_t kAckFieldSize = 8;
inline constexpr std::size_t kAckRecordSize = 32;
inline constexpr std::size_t kAckDigestSize = 32;
inline constexpr std::size_t kAckFrameSize = kAckRecordSize + kAckDigestSize;  // 64
inline constexpr std::size_t kAckKeySize = 16;  // AES-128: the first bytes of the shared key

// Setting byte indices within ACK_SETTINGS.
inline constexpr std::size_t kSettingType = 0;
inline constexpr std::size_t kSettingMaintenanceMode = 2;
inline constexpr std::size_t kSettingPosUnlock = 3;
inline constexpr std::size_t kSettingShrink = 4;
inline constexpr std::size_t kSettingFix = 5;
inline constexpr std::size_t kSettingLockState = 6;
inline constexpr std::size_t kSettingUpdateTimeState = 7;

// Record types (setting byte 0).
inline constexpr std::uint8_t kAckTypeReceipt = 0;  // and sync state
inline constexpr std::uint8_t kAckTypeZReport = 1;

// Setting values.
inline constexpr std::uint8_t MAINTENANCE_CODE = 0x4d;
inline constexpr std::uint8_t POS_UNLOCK_CODE = 0x55;
inline constexpr std::uint8_t SHRINK_CODE = 0x53;
inline constexpr std::uint8_t LOCK_CODE = 0xff;
inline constexpr std::uint8_t UNLOCK_CODE = 0x01;
inline constexpr std::uint8_t FIX_CODE = 0xff;
inline constexpr std::uint8_t UPDATE_TIME_CODE = 0xff;

}  // namespace orvane::common::lib::codec
