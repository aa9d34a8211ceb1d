/*
 * Prints the connected drives for the list command. RunList sets the process-wide log level and
 * card-access settings, then terminal::Each calls it back with each open card, and the helpers
 * look up its ATR and ask its applet for the version. An unreadable version leaves a blank field,
 * while a failure of the walk itself becomes one warning.
 */
#include "orvane/common/lib/applet/applet.h"
#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/smartcard/iso7816/iso7816.h"
#include "quorvel/cmd/admin/fiscal_drive/fiscal_drive.h"
#include "quorvel/cmd/devtool/options.h"
#include "quorvel/terminal/terminal.h"

namespace quorvel::cmd::admin::fiscal_drive {
namespace {

namespace logger = ::orvane::common::lib::logger;
namespace format = ::orvane::common::lib::format;
namespace codec = ::orvane::common::lib::codec;
namespace sc = ::orvane::common::lib::smartcard;
namespace applet = ::orvane::common::lib::applet;
namespace iso7816 = ::orvane::common::lib::smartcard::iso7816;

template <class... A>
void Print(std::FILE* out, std::string_view f, const A&... a) {
  const std::string s = format::Sprintf(f, a...);
  std::fwrite(s.data(), 1, s.size(), out);
}

// The product name of the known ATR row equal to `atr`, or "UNKNOWN".
std::string ProductName(const sc::ATR& atr) {
  for (const auto& row : terminal::KnownATRs) {
    if (row.ATR == atr) return row.Name;
  }
  return "UNKNOWN";
}

// The fiscal applet's version as four hex digits, or "" when it cannot be read.
std::string AppletVersion(sc::Card& card) {
  // The applet has to be selected before GetVersion can speak to it.
  const sc::CommandAPDU select = sc::Command3(0x00, 0xA4, 0x04, 0x00, terminal::AppletAID);
  logger::Tracef("<< %s", select);
  auto r = card.TransmitAPDU(select);
  if (!r) {
    logger::Tracef("%v", r.error());
    return {};
  }
  logger::Tracef(">> %s", *r);
  // The size is tested first, since a shorter response has no status word to read.
  if (r->size() < 2 || r->SW() != iso7816::SW_NO_ERROR) return {};
  applet::BaseApplet base(card);
  if (logger::GetLevel() > logger::DebugLevel) base.SetLogging(true);
  auto v = base.GetVersion();
  if (!v) {
    logger::Tracef("%v", v.error());
    return {};
  }
  // Padded to four digits: 0x0401 prints as 0401.
  return format::Sprintf("%04x", *v);
}

}  // namespace

void RunList(const ListOptions& o, std::FILE* out) {
  devtool::ApplyLogLevel(o.LogLevel);
  terminal::SmartCardAPI = o.SmartCardAPI;
  if (!devtool::ValidSmartCardAPI(o.SmartCardAPI)) {
    logger::Fatalf("%s", devtool::kBadSmartCardAPI);
    return;
  }
  // Lets cards with an ATR outside the known table be listed too, under the name UNKNOWN.
  terminal::AcceptUnknownJavacard = true;
  int printed = 0;
  auto each = terminal::Each([&](sc::Reader& reader, sc::Card& card, const codec::FactoryID& id) -> errors::Result<> {
    if (o.FirstShortOutput) {
      // Leaves before the numbering and before the applet is queried.
      Print(out, "%v\n", id);
      return {};
    }
    ++printed;
    Print(out, "%3v. FactoryID     : %v\n", printed, id);
    Print(out, "     ReaderName    : %v\n", reader.Name());
    const sc::ATR atr = card.ATR();
    Print(out, "     ATR           : %v", atr.String());
    Print(out, " - %v\n", ProductName(atr));
    // Shows the lines so far before the card is asked for its version, which may take time.
    std::fflush(out);
    Print(out, "     AppletVersion : %v\n", AppletVersion(card));
    Print(out, "\n");
    return {};
  });
  std::fflush(out);
  // Rows printed before the failure stay, and the function returns normally.
  if (!each) logger::Warnf("failed to list smartcards: %v", each.error());
}

}  // namespace quorvel::cmd::admin::fiscal_drive
