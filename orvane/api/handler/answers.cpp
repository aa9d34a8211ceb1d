/*
 * Builds the answers to two requests of a fiscal drive: a query that asks whether a receipt's sign
 * is right, and a state sync that needs a protected settings frame. Both read only the first
 * file's header, check its form before they ask for keys, and then derive the keys from the
 * drive's public key and the server key id. A failed derivation is told by the response's status
 * code, other failures by the status of a single acknowledgement. The handler's hook can replace
 * the sync settings just before the frame is made.
 */
#include <algorithm>
#include <span>
#include <vector>

#include "orvane/api/handler/handler.h"
#include "orvane/common/lib/bcd/bcd.h"
#include "orvane/common/lib/bcd/packed_time.h"
#include "orvane/common/lib/codec/ack_frame.h"
#include "orvane/common/lib/codec/fiscal_sign.h"
#include "orvane/common/lib/codec/terminal_id.h"
#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/logger/logger.h"

namespace orvane::api::handler {

namespace bus = ::orvane::bus::bus;
namespace bcd = ::orvane::common::lib::bcd;
namespace codec = ::orvane::common::lib::codec;
namespace format = ::orvane::common::lib::format;
namespace logger = ::orvane::common::lib::logger;
namespace secret = ::orvane::common::lib::secret;
namespace errors = ::orvane::common::lib::errors;

namespace {

// The fields of a query header.
constexpr std::size_t kSeqSize = 8, kTimeSize = 8, kSignSize = 6;
constexpr std::size_t kQueryHeaderSize = kSeqSize + kTimeSize + kSignSize;  // 22
constexpr std::size_t kChallengeSize = 8;

// Goes into the acknowledgement, while the response around it keeps status code 0.
constexpr std::uint8_t kAckFailed = 2;
// Goes into the response's own status, and no acknowledgement is added.
constexpr std::uint8_t kStatusKeyFailed = 11;

bus::Response Answer(std::uint8_t statusCode) {
  bus::Response r;
  r.StatusInfo = bus::StatusInfo{.StatusCode = statusCode};
  return r;
}

bus::Response Acknowledged(bus::AckFile ack) {
  bus::Response r = Answer(0);
  r.AckFiles.push_back(std::move(ack));
  return r;
}

bus::Response Failed() { return Acknowledged(bus::AckFile{.Status = kAckFailed}); }

// The shared key and seed; a handler without key service fails as the key service would.
errors::Result<secret::DHKey> Derive(secret::KeyService* fks, std::string_view publicKey, std::string_view serverKeyID) {
  if (fks == nullptr) return errors::Errorf("no key service");
  return fks->GenerateDHKey(publicKey, serverKeyID);
}

}  // namespace

bus::Response MessageRequestHandler::processQuery(const bus::Request& req, std::string_view publicKey,
                                                  std::string_view serverKeyID, std::string_view addr) const {
  if (req.Files.empty()) return Failed();
  const bus::Bytes& h = req.Files.front().Header;
  // A header that ends inside a field holds no sign to compare with.
  if (h.size() < kQueryHeaderSize) return Failed();
  // Bytes 0-7 are the sequence number, 8-15 the packed time and 16-21 the sign; later bytes are
  // ignored.
  const auto header = std::span(h).first(kQueryHeaderSize);
  const auto seq = bcd::NewBCD8(header.subspan(0, kSeqSize));
  if (!seq) return Failed();
  const auto time = bcd::UnpackTime(header.subspan(kSeqSize, kTimeSize));
  if (!time) return Failed();
  const auto got = header.subspan(kSeqSize + kTimeSize, kSignSize);

  const auto keys = Derive(fks.get(), publicKey, serverKeyID);
  if (!keys) return Answer(kStatusKeyFailed);
  const auto sign = codec::MakeFiscalSign2(keys->Seed, req.TerminalID, *seq, *time);
  // Reached with good keys, for example when the terminal id does not parse.
  if (!sign) return Failed();
  // The four-iterator form also compares the lengths, so a sign of another size is a mismatch and
  // not an overrun.
  if (std::equal(got.begin(), got.end(), sign->Sign.begin(), sign->Sign.end())) return Acknowledged({});

  const std::span<const std::uint8_t> s = sign->Sign;
  logger::Warnf("%v: fiscal signs did not match, got %v but calculated %v for %v-%v", addr, format::Sprintf("%x", got),
                format::Sprintf("%x......%02x", s.first(2), s.back()), req.TerminalID, *seq);
  return Failed();
}

bus::Response MessageRequestHandler::processSyncState(const bus::Request& req, std::string_view publicKey,
                                                      std::string_view serverKeyID, int state,
                                                      std::uint16_t appletVersion, std::string_view addr) const {
  if (req.Files.empty()) return Failed();
  const bus::Bytes& challenge = req.Files.front().Header;
  if (challenge.size() != kChallengeSize) return Failed();

  // A negative state must be ruled out first: -1 has every bit set, so its bit 0 alone would read
  // as registered.
  const bool registered = state >= 0 && (state & 1) != 0;
  // State 3 (1|2) and state 5 (1|4) lock, state 1 unlocks, and state 6 does neither because bit 0
  // is clear.
  const bool locked = registered && (state & (4 | 2)) != 0;

  const auto keys = Derive(fks.get(), publicKey, serverKeyID);
  // A key too short to protect a frame counts as a failed derivation.
  if (!keys || keys->DHkey.size() < codec::kAckKeySize) return Answer(kStatusKeyFailed);
  const auto tid = codec::NewTerminalIDFromString(req.TerminalID);
  if (!tid) return Failed();

  SyncStateInfo settings{
      .TerminalID = req.TerminalID,
      .IP = std::string(addr),
      .UpdateTime = true,
      .ChangeLockState = registered,
      .Lock = locked,
      .POSUnlock = false,
      .DoFix = appletVersion == 0x0400,
      .ShringZReports = false,
  };
  // The returned record replaces the settings as a whole. Its terminal id and address are not read
  // again, as the frame uses the id parsed above.
  if (syncStateHandler) settings = syncStateHandler(std::move(settings));

  // The flags are plain bools passed by position, in an order that differs from the fields of
  // SyncStateInfo, so a swapped pair would still compile.
  auto frame = codec::MakeServerSyncState0400(keys->DHkey, *tid, challenge, settings.ChangeLockState, settings.Lock,
                                              settings.ShringZReports, settings.UpdateTime, settings.POSUnlock,
                                              settings.DoFix, /*maintenance=*/false);
  if (!frame) return Failed();  // not reached: key, terminal id and challenge were checked above
  return Acknowledged(bus::AckFile{.Status = 0, .Body = std::move(*frame)});
}

}  // namespace orvane::api::handler
