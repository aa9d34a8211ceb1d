// The commands that carry the operator's word into the drive and tie the drive to one POS: the
// acknowledgement and sync frames, the signed challenge, the POS lock with its challenge and
// authentication, and the mode switch.
//
// Frames (acknowledgement and sync, 64 data bytes, layout in records.h and the operator's
// codec/ack_layout.h): the 32-byte record encrypted under the shared key, then SecretHash of
// the plaintext. Checks run in order and a refused frame changes nothing; an acknowledgement
// whose receipt or Z-report is not found applies no settings.
//
// POS: the challenge is Hash(terminal id | sync challenge | RECEIPT_SEQ | LAST_OPERATION_TIME)
// of the current record; the POS answers Hash(POS key | challenge).
#include "orvane/fiscal-drive-emulator/applet/applet0400/applet0400.h"
#include "orvane/fiscal-drive-emulator/applet/applet0400/command_util.h"
#include "orvane/fiscal-drive-emulator/applet/applet0400/settings/settings.h"

namespace orvane::fiscal_drive_emulator::applet::applet0400 {

using command::Copy;
using command::Index;
using command::RequireLength;
using command::SIGNATURE_SIZE;
using javacard::framework::APDU;
using javacard::framework::ArrayCompare;
using javacard::framework::ISOException;
using javacard::lang::CheckBounds;
using records::Ack;
using records::XReport;

namespace {

constexpr std::int16_t RECORD_SIZE = Ack::SIZE;
constexpr std::int16_t HASH_SIZE = 32;
constexpr std::int16_t FRAME_SIZE = RECORD_SIZE + HASH_SIZE;
constexpr std::int16_t CHALLENGE_SIZE = 16;
constexpr std::int16_t RANDOM_SIZE = 8;
constexpr std::int16_t POS_KEY_SIZE = FiscalMemory::POS_KEY_SIZE;

}  // namespace

namespace {

// Decrypts the frame at off of the APDU buffer into tempBuffer0 and checks its hash (raising
// `badHash`) and its terminal id (9016); the Ack view then points at the record.
void OpenFrame(App& app, APDU& apdu, std::int16_t off, sw::SW badHash) {
  FiscalMemory& fm = *app.fiscalMemory;
  const Bytes& buffer = apdu.GetBuffer();
  fm.Crypto->Decrypt(buffer, off, app.tempBuffer0, 0, RECORD_SIZE);
  fm.Crypto->SecretHash(app.tempBuffer0, 0, app.tempBuffer0, RECORD_SIZE, RECORD_SIZE);
  if (ArrayCompare(app.tempBuffer0, RECORD_SIZE, buffer, static_cast<std::int16_t>(off + RECORD_SIZE), HASH_SIZE) != 0) {
    ISOException::throwIt(badHash);
  }
  app.Ack.Set_(app.tempBuffer0, 0);
  if (ArrayCompare(app.tempBuffer0, bufferable::Position(app.Ack, Ack::ACK_TERMINAL_ID), fm.TerminalID, 0,
                   Ack::ACK_TERMINAL_ID.length) != 0) {
    ISOException::throwIt(sw::WRONG_TERMINAL_ID);
  }
}

}  // namespace

void App::ack(std::uint8_t p1, std::uint8_t p2, std::int16_t lc, APDU& apdu, std::int16_t off) {
  RequireLength(lc, FRAME_SIZE);
  OpenFrame(*this, apdu, off, sw::INVALID_ACK_SIGNATURE);
  FiscalMemory& fm = *fiscalMemory;
  const std::int16_t hint = Index(p1, p2);
  sw::SW result;
  switch (settings::GetType(Ack, Ack::ACK_SETTINGS)) {
    case ::orvane::common::lib::codec::kAckTypeReceipt: result = fm.AckReceipt(Ack, hint, tempBuffer1, 0); break;
    case ::orvane::common::lib::codec::kAckTypeZReport: result = fm.AckZReport(Ack, hint); break;
    default: ISOException::throwIt(sw::SW_WRONG_DATA);
  }
  if (result != sw::SW_NO_ERROR) ISOException::throwIt(result);
  fm.ApplySettings(Ack, tempBuffer1, 0);
  Ack.Dispose();
}

void App::sync(std::uint8_t, std::uint8_t, std::int16_t lc, APDU& apdu, std::int16_t off) {
  RequireLength(lc, FRAME_SIZE);
  OpenFrame(*this, apdu, off, sw::INVALID_SYNC_SIGNATURE);
  FiscalMemory& fm = *fiscalMemory;
  if (ArrayCompare(tempBuffer0, bufferable::Position(Ack, Ack::ACK_SUBJECT_ID), fm.SyncChallenge, 0,
                   FiscalMemory::SYNC_CHALLENGE_SIZE) != 0) {
    ISOException::throwIt(sw::WRONG_SYNC_CHALLENGE);
  }
  fm.GenSyncChallange();  // the same record cannot be applied twice
  fm.ApplySettings(Ack, tempBuffer1, 0);
  Ack.Dispose();
}

void App::signedChallengeAuth(std::uint8_t, std::uint8_t, std::int16_t lc, APDU& apdu, std::int16_t off) {
  RequireLength(lc, CHALLENGE_SIZE);
  FiscalMemory& fm = *fiscalMemory;
  Copy(fm.TerminalID, 0, tempBuffer0, 0, FiscalMemory::TERMINAL_ID_SIZE);
  fm.Crypto->Random(tempBuffer0, FiscalMemory::TERMINAL_ID_SIZE, RANDOM_SIZE);
  constexpr std::int16_t signedSize = FiscalMemory::TERMINAL_ID_SIZE + RANDOM_SIZE + CHALLENGE_SIZE;
  Copy(apdu.GetBuffer(), off, tempBuffer0, FiscalMemory::TERMINAL_ID_SIZE + RANDOM_SIZE, CHALLENGE_SIZE);
  fm.Crypto->Sign(tempBuffer0, 0, signedSize, tempBuffer0, signedSize);
  Copy(tempBuffer0, 0, apdu.GetBuffer(), 0, signedSize + SIGNATURE_SIZE);
  apdu.SetOutgoingAndSend(0, signedSize + SIGNATURE_SIZE);
}

void App::posLock(std::uint8_t, std::uint8_t, std::int16_t lc, APDU& apdu, std::int16_t off) {
  RequireLength(lc, POS_KEY_SIZE + HASH_SIZE);
  FiscalMemory& fm = *fiscalMemory;
  if (fm.PosLockSet) ISOException::throwIt(sw::ALREADY_POS_LOCKED);
  Bytes& buffer = apdu.GetBuffer();
  Copy(buffer, off, tempBuffer0, 0, POS_KEY_SIZE + HASH_SIZE);
  fm.Crypto->Hash(tempBuffer0, 0, buffer, 0, POS_KEY_SIZE);
  if (ArrayCompare(buffer, 0, tempBuffer0, POS_KEY_SIZE, HASH_SIZE) != 0) ISOException::throwIt(sw::SW_WRONG_DATA);
  Copy(tempBuffer0, 0, fm.PosKey, 0, POS_KEY_SIZE);
  fm.PosLockSet = true;
}

std::int16_t App::writePosChallenge(std::span<std::uint8_t> out, std::int16_t outOff, std::span<std::uint8_t> scratch,
                                    std::int16_t scratchOff) {
  FiscalMemory& fm = *fiscalMemory;
  fm.LoadCurrentXReport(NvmXReport);
  std::int16_t at = scratchOff;
  Copy(fm.TerminalID, 0, scratch, at, FiscalMemory::TERMINAL_ID_SIZE);
  at += FiscalMemory::TERMINAL_ID_SIZE;
  Copy(fm.SyncChallenge, 0, scratch, at, FiscalMemory::SYNC_CHALLENGE_SIZE);
  at += FiscalMemory::SYNC_CHALLENGE_SIZE;
  at = bufferable::Copy____(NvmXReport, XReport::RECEIPT_SEQ, scratch, at);
  at = bufferable::Copy____(NvmXReport, XReport::LAST_OPERATION_TIME, scratch, at);
  fm.Crypto->Hash(scratch, scratchOff, out, outOff, static_cast<std::int16_t>(at - scratchOff));
  return static_cast<std::int16_t>(outOff + HASH_SIZE);
}

void App::posChallenge(std::uint8_t, std::uint8_t, std::int16_t, APDU& apdu, std::int16_t) {
  const std::int16_t end = writePosChallenge(apdu.GetBuffer(), 0, tempBuffer0, 0);
  apdu.SetOutgoingAndSend(0, end);
}

void App::posAuth(std::uint8_t, std::uint8_t, std::int16_t lc, APDU& apdu, std::int16_t off) {
  FiscalMemory& fm = *fiscalMemory;
  if (!fm.PosLockSet || fm.PosAuthState[0]) return;
  RequireLength(lc, HASH_SIZE);
  Copy(fm.PosKey, 0, tempBuffer0, 0, POS_KEY_SIZE);
  writePosChallenge(tempBuffer0, POS_KEY_SIZE, tempBuffer1, 0);
  Bytes& buffer = apdu.GetBuffer();
  const auto expected = static_cast<std::int16_t>(off + HASH_SIZE);
  fm.Crypto->Hash(tempBuffer0, 0, buffer, expected, POS_KEY_SIZE + HASH_SIZE);
  if (ArrayCompare(buffer, off, buffer, expected, HASH_SIZE) != 0) {
    fm.PosAuthState[0] = false;
    ISOException::throwIt(sw::POS_AUTH_FAIL);
  }
  fm.PosAuthState[0] = true;
}

void App::switchModeSwap(std::uint8_t, std::uint8_t, std::int16_t lc, APDU& apdu, std::int16_t off) {
  RequireLength(lc, FiscalMemory::SYNC_CHALLENGE_SIZE);
  FiscalMemory& fm = *fiscalMemory;
  if (ArrayCompare(apdu.GetBuffer(), off, fm.SyncChallenge, 0, FiscalMemory::SYNC_CHALLENGE_SIZE) != 0) {
    ISOException::throwIt(sw::SW_WRONG_DATA);
  }
  // The production memory is never initialised, so there is nothing to switch to.
  FiscalMemory& other = fiscalMemory == &testFiscalMemory ? prodFiscalMemory : testFiscalMemory;
  if (other.FileSystem == nullptr) ISOException::throwIt(sw::SW_CONDITIONS_NOT_SATISFIED);
  fiscalMemory = &other;
}

}  // namespace orvane::fiscal_drive_emulator::applet::applet0400
