/*
 * Builds acknowledgement frames from a shared key, a terminal id and a subject field. The makers
 * of the 0400 form fill eight settings bytes and pass them to Frame0400, which adds the time; the
 * two older makers go through OlderFrame, with neither settings nor time. Both paths check the
 * input, lay out a zeroed plaintext and end in Seal, which returns the ciphertext followed by the
 * digest. Nothing is kept between calls.
 */
#include "orvane/common/lib/codec/ack_frame.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>

#include "orvane/common/lib/bcd/packed_time.h"

namespace orvane::common::lib::codec {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Must run before any copying or sealing: the copies into the plaintext take their length from the
// source, and AES-128 reads 16 bytes from the key pointer without knowing its size. A longer key
// is accepted. The first failing test decides the error.
errors::Result<void> CheckInput(std::span<const std::uint8_t> key, const TerminalID& terminal_id,
                                std::span<const std::uint8_t> subject) {
  if (key.size() < kAckKeySize)
    return errors::Errorf("bad shared key size %v, it should be at least %v", key.size(), kAckKeySize);
  if (terminal_id.IsEmpty()) return errors::Errorf("bad terminal id value size %v, it should be %v", 0, TerminalID::kSize);
  if (subject.size() != kAckFieldSize)
    return errors::Errorf("bad subject size %v, it should be %v", subject.size(), kAckFieldSize);
  return {};
}

// AES-128-ECB of the plaintext (a whole number of blocks) under the first 16 key bytes, then
// SHA-256 of the whole key and the plaintext.
errors::Result<Bytes> Seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plain) {
  Bytes out(plain.size() + kAckDigestSize);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0, fin = 0;
  // The steps stop at the first failure. With padding left on, whole blocks would gain an extra
  // 16-byte block and fail the length test; with it off, a plaintext that is not a multiple of 16
  // makes EVP_EncryptFinal_ex fail.
  if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(c.get(), 0) != 1 ||
      EVP_EncryptUpdate(c.get(), out.data(), &n, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.get(), out.data() + n, &fin) != 1 || static_cast<std::size_t>(n + fin) != plain.size())
    return errors::Error("failed to encrypt acknowledgement record");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned int dn = 0;
  // The digest is written right behind the ciphertext but covers the plaintext. Key bytes after
  // the 16th change only this part of the frame.
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(md.get(), key.data(), key.size()) != 1 ||
      EVP_DigestUpdate(md.get(), plain.data(), plain.size()) != 1 ||
      EVP_DigestFinal_ex(md.get(), out.data() + plain.size(), &dn) != 1 || dn != kAckDigestSize)
    return errors::Error("failed to hash acknowledgement record");
  return out;
}

errors::Result<Bytes> Frame0400(std::span<const std::uint8_t> key, const TerminalID& terminal_id,
                                std::span<const std::uint8_t> subject, const std::array<std::uint8_t, 8>& settings,
                                Clock::time_point now) {
  TRY(CheckInput(key, terminal_id, subject));
  // Zeroed so that any byte outside the four copied fields has a fixed value. Seal adds no
  // padding, so the record size must stay a multiple of 16.
  std::array<std::uint8_t, kAckRecordSize> record{};
  std::ranges::copy(terminal_id.Bytes(), record.begin() + ACK_TERMINAL_ID);
  std::ranges::copy(subject, record.begin() + ACK_SUBJECT_ID);
  std::ranges::copy(settings, record.begin() + ACK_SETTINGS);
  // Packed as the local wall clock, so the process's TZ setting changes the frame.
  std::ranges::copy(bcd::PackTime(now), record.begin() + ACK_TIME);
  return Seal(key, record);
}

// lock counts only when change_lock_state is set: (false, true) gives 0, while (true, false) gives
// UNLOCK_CODE.
std::uint8_t LockState(bool change_lock_state, bool lock) {
  if (!change_lock_state) return 0;
  return lock ? LOCK_CODE : UNLOCK_CODE;
}

errors::Result<Bytes> OlderFrame(std::span<const std::uint8_t> key, const TerminalID& terminal_id,
                                 std::span<const std::uint8_t> subject, bool reversed) {
  TRY(CheckInput(key, terminal_id, subject));
  std::array<std::uint8_t, 2 * kAckFieldSize> plain{};
  std::ranges::copy(terminal_id.Bytes(), plain.begin());
  std::ranges::copy(subject, plain.begin() + kAckFieldSize);
  // Turns the whole plaintext round, not each field by itself: A1 A2 B1 B2 becomes B2 B1 A2 A1, so
  // the subject comes first. It has to happen before Seal, since both cipher and digest cover the
  // reversed bytes.
  if (reversed) std::ranges::reverse(plain);
  return Seal(key, plain);
}

}  // namespace

errors::Result<std::vector<std::uint8_t>> MakeServerSyncState0400(
    std::span<const std::uint8_t> key, const TerminalID& terminal_id, std::span<const std::uint8_t> challenge,
    bool change_lock_state, bool lock, bool shrink_zreports, bool update_time, bool pos_unlock, bool fix,
    bool maintenance, Clock::time_point now) {
  std::array<std::uint8_t, 8> s{};
  // The type code is the one receipt acknowledgements carry; the challenge takes the subject slot.
  s[kSettingType] = kAckTypeReceipt;
  s[kSettingMaintenanceMode] = maintenance ? MAINTENANCE_CODE : 0;
  s[kSettingPosUnlock] = pos_unlock ? POS_UNLOCK_CODE : 0;
  s[kSettingShrink] = shrink_zreports ? SHRINK_CODE : 0;
  s[kSettingFix] = fix ? FIX_CODE : 0;
  s[kSettingLockState] = LockState(change_lock_state, lock);
  s[kSettingUpdateTimeState] = update_time ? UPDATE_TIME_CODE : 0;
  return Frame0400(key, terminal_id, challenge, s, now);
}

errors::Result<std::vector<std::uint8_t>> MakeServerAckMessageReceipt0400(
    std::span<const std::uint8_t> key, const TerminalID& terminal_id, std::span<const std::uint8_t> receipt_seq,
    bool change_lock_state, bool lock, bool fix, Clock::time_point now) {
  // Settings not named here stay 0, so the result equals that of MakeServerSyncState0400 for the
  // same inputs with its other flags false.
  std::array<std::uint8_t, 8> s{};
  s[kSettingType] = kAckTypeReceipt;
  s[kSettingFix] = fix ? FIX_CODE : 0;
  s[kSettingLockState] = LockState(change_lock_state, lock);
  return Frame0400(key, terminal_id, receipt_seq, s, now);
}

// The close time fills the subject slot as raw bytes; only its length is tested.
errors::Result<std::vector<std::uint8_t>> MakeServerAckMessageZReport0400(
    std::span<const std::uint8_t> key, const TerminalID& terminal_id, std::span<const std::uint8_t> close_time,
    bool change_lock_state, bool lock, Clock::time_point now) {
  std::array<std::uint8_t, 8> s{};
  s[kSettingType] = kAckTypeZReport;
  s[kSettingLockState] = LockState(change_lock_state, lock);
  return Frame0400(key, terminal_id, close_time, s, now);
}

errors::Result<std::vector<std::uint8_t>> MakeServerAckMessage(std::span<const std::uint8_t> key,
                                                               const TerminalID& terminal_id,
                                                               std::span<const std::uint8_t> subject) {
  // With no time in the plaintext, equal inputs give equal frames.
  return OlderFrame(key, terminal_id, subject, false);
}

errors::Result<std::vector<std::uint8_t>> MakeServerAckMessageForZReport(std::span<const std::uint8_t> key,
                                                                         const TerminalID& terminal_id,
                                                                         std::span<const std::uint8_t> subject) {
  return OlderFrame(key, terminal_id, subject, true);
}

}  // namespace orvane::common::lib::codec
