// The drive information handlers: the list of drives, drive and fiscal memory information,
// stored receipt information and the state synchronisation with the operator.
#include <utility>

#include "orvane/common/lib/applet/applet.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/smartcard/iso7816/iso7816.h"
#include "orvane/common/lib/smartcard/smartcard.h"
#include "quorvel/rest/answers.h"
#include "quorvel/rest/api.h"
#include "quorvel/terminal/terminal.h"

namespace quorvel::rest {
namespace {

namespace logger = ::orvane::common::lib::logger;
namespace sc = ::orvane::common::lib::smartcard;
namespace applet = ::orvane::common::lib::applet;
namespace iso7816 = ::orvane::common::lib::smartcard::iso7816;


// One card of the list: its reader, ATR and name, factory id and applet version (empty when
// the applet cannot be selected or probed). Never fails.
FiscalModule Describe(sc::Reader& reader, sc::Card& card, const codec::FactoryID& id) {
  FiscalModule m;
  m.ReaderName = reader.Name();
  const sc::ATR atr = card.ATR();
  m.ATR = atr.String();
  for (const auto& known : terminal::KnownATRs) {
    if (known.ATR == atr) {
      m.Description = known.Name;
      break;
    }
  }
  m.FactoryID = id.String();
  // This is the ISO 7816 SELECT by name (INS A4, P1 04) with the applet's AID as data. It has to
  // succeed before the version probe below means anything, since the probe talks to whatever is
  // selected.
  const sc::CommandAPDU select = sc::Command3(0x00, 0xA4, 0x04, 0x00, terminal::AppletAID);
  logger::Tracef("<< %s", select);
  auto answer = card.TransmitAPDU(select);
  if (!answer) {
    // A failed exchange is logged and swallowed, so the record goes back with the reader, ATR and
    // factory id already filled in.
    logger::Trace(answer.error());
    return m;
  }
  logger::Tracef(">> %s", *answer);
  // The size test comes first because an answer under two bytes holds no status word for SW() to
  // read.
  if (answer->size() < 2 || answer->SW() != iso7816::SW_NO_ERROR) return m;
  applet::BaseApplet probe(card);
  probe.SetLogging(logger::GetLevel() > logger::DebugLevel);
  auto version = probe.GetVersion();
  if (version) {
    m.AppletVersion = Version(*version);
  } else {
    logger::Trace(version.error());
  }
  return m;
}

}  // namespace

// Describe turns card failures into an empty version, so the callback returns success for each
// card and an unresponsive applet does not end the enumeration. An error here therefore comes from
// terminal::Each itself.
Reply Api::List(Context& c) {
  std::lock_guard hold(*lock);
  std::vector<FiscalModule> list;
  auto r = terminal::Each([&](sc::Reader& reader, sc::Card& card, const codec::FactoryID& id) -> errors::Result<void> {
    list.push_back(Describe(reader, card, id));
    return {};
  });
  if (!r) return Fail(r.error());
  c.JSON(dto::ToJSON(list));
  return {};
}

Reply Api::Info(Context& c) {
  std::lock_guard hold(*lock);
  // Inputs are parsed before OnDrive, so a malformed factory id or tag list is answered without
  // touching a card.
  const codec::FactoryID id = TRY(FactoryIDParam(c));
  const Bytes tags = TRY(TagsField(c));
  applet0400::Info info;
  auto r = OnDrive(id, [&](applet0400::AppletImpl& a) -> errors::Result<void> {
    info = TRY(a.GetInfo(tags));
    return {};
  });
  if (!r) return Fail(r.error(), kDriveFailed);
  c.JSON(InfoAnswer(info));
  return {};
}

Reply Api::SyncState(Context& c) {
  // The lock is held across the operator exchange too, so the other handlers here wait until it
  // ends.
  std::lock_guard hold(*lock);
  const codec::FactoryID id = TRY(FactoryIDParam(c));
  // The card stays selected during the operator exchange: the sync record answers the
  // challenge of this very selection.
  auto r = OnDrive(id, [&](applet0400::AppletImpl& a) -> errors::Result<void> {
    static constexpr std::uint8_t kTags[] = {0x03, 0x04};
    const applet0400::Info info = TRY(a.GetInfo(kTags));
    // Tested after GetInfo, so a drive that cannot be read is reported ahead of a missing exchange
    // client.
    if (!fileSender) return errors::Errorf("operator exchange client is not configured");
    // The challenge goes out as lowercase hex, and an absent terminal id is replaced by a
    // default-constructed one instead of failing.
    const Bytes answer = TRY(fileSender->SyncState(info.TerminalID.value_or(codec::TerminalID()), Hex(info.SyncChallenge)));
    return a.Sync(answer);
  });
  if (!r) return Fail(r.error(), kDriveFailed);
  c.OK();
  return {};
}

Reply Api::FiscalMemoryInfo(Context& c) {
  std::lock_guard hold(*lock);
  const codec::FactoryID id = TRY(FactoryIDParam(c));
  const Bytes tags = TRY(TagsField(c));
  applet0400::FiscalMemoryInfo info;
  auto r = OnDrive(id, [&](applet0400::AppletImpl& a) -> errors::Result<void> {
    info = TRY(a.GetFiscalMemoryInfo(tags));
    return {};
  });
  if (!r) return Fail(r.error(), kDriveFailed);
  c.JSON(FiscalMemoryInfoAnswer(info));
  return {};
}

Reply Api::GetReceiptInfo(Context& c) {
  std::lock_guard hold(*lock);
  const codec::FactoryID id = TRY(FactoryIDParam(c));
  // The index is a signed 16-bit number, and a missing field is an error, not index 0. Being
  // parsed before the tags, a bad index is the one reported when both are wrong.
  const std::int16_t index = TRY(IndexField(c));
  const Bytes tags = TRY(TagsField(c));
  applet0400::ReceiptInfo info;
  auto r = OnDrive(id, [&](applet0400::AppletImpl& a) -> errors::Result<void> {
    info = TRY(a.GetReceiptInfo(index, tags));
    return {};
  });
  if (!r) return Fail(r.error(), kDriveFailed);
  c.JSON(ReceiptInfoAnswer(info));
  return {};
}

}  // namespace quorvel::rest
