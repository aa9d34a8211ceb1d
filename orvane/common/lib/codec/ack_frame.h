// The operator's acknowledgement and sync-state frames: small encrypted records that only the
// drive holding the shared key can open and check (layout in ack_layout.h).
//
// Every builder enciphers its plaintext with AES-128-ECB under the first 16 bytes of the shared
// key and appends SHA-256 of the whole shared key followed by the plaintext. Refused input: a
// shared key shorter than 16 bytes ("bad shared key size %v, it should be at least %v"), an
// absent terminal id ("bad terminal id value size %v, it should be %v") and a subject that is
// not 8 bytes ("bad subject size %v, it should be %v"); the shared key never appears in a message.
//
// The 0400 builders stamp the record with the given time (by default the current local time).
// Thread safety: pure functions apart from reading the clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "orvane/common/lib/codec/ack_layout.h"
#include "orvane/common/lib/codec/terminal_id.h"
#include "orvane/common/lib/errors/errors.h"

namespace orvane::common::lib::codec {

using Clock = std::chrono::system_clock;

// The sync state for the drive's 8-byte challenge (type 0). The lock-state byte is 0 unless
// change_lock_state, then LOCK_CODE with lock and UNLOCK_CODE without; every other flag sets its
// byte to its code (ack_layout.h) or leaves it 0.
errors::Result<std::vector<std::uint8_t>> MakeServerSyncState0400(
    std::span<const std::uint8_t> key, const TerminalID& terminal_id, std::span<const std::uint8_t> challenge,
    bool change_lock_state, bool lock, bool shrink_zreports, bool update_time, bool pos_unlock, bool fix,
    bool maintenance, Clock::time_point now = Clock::now());

// The acknowledgement of a receipt (type 0) by its 8-byte sequence number; lock state as above,
// the fix byte when fix is set.
errors::Result<std::vector<std::uint8_t>> MakeServerAckMessageReceipt0400(
    std::span<const std::uint8_t> key, const TerminalID& terminal_id, std::span<const std::uint8_t> receipt_seq,
    bool change_lock_state, bool lock, bool fix, Clock::time_point now = Clock::now());

// The acknowledgement of a Z-report (type 1) by its 8-byte packed close time; lock state as above.
errors::Result<std::vector<std::uint8_t>> MakeServerAckMessageZReport0400(
    std::span<const std::uint8_t> key, const TerminalID& terminal_id, std::span<const std::uint8_t> close_time,
    bool change_lock_state, bool lock, Clock::time_point now = Clock::now());

// The older 48-byte acknowledgement: the 16-byte plaintext terminal id then the 8-byte subject.
errors::Result<std::vector<std::uint8_t>> MakeServerAckMessage(std::span<const std::uint8_t> key,
                                                               const TerminalID& terminal_id,
                                                               std::span<const std::uint8_t> subject);
// The same with the 16 plaintext bytes reversed end for end before they are enciphered and hashed.
errors::Result<std::vector<std::uint8_t>> MakeServerAckMessageForZReport(std::span<const std::uint8_t> key,
                                                                         const TerminalID& terminal_id,
                                                                         std::span<const std::uint8_t> subject);

}  // namespace orvane::common::lib::codec
