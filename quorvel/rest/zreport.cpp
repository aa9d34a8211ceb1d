// The Z-report handlers: open and close the current Z-report, information of a stored one,
// and the indexes the operator has not acknowledged.
#include "quorvel/rest/answers.h"
#include "quorvel/rest/api.h"

namespace quorvel::rest {

Reply Api::GetUnackowledgedZReportsIndexes(Context& c) {
  std::lock_guard hold(*lock);
  const codec::FactoryID id = TRY(FactoryIDParam(c));
  std::vector<std::int16_t> indexes;
  // The lambda's result carries success or failure alone, so the indexes leave through the
  // captured vector, which is read after `r` has been checked.
  auto r = OnDrive(id, [&](applet0400::AppletImpl& a) -> errors::Result<void> {
    indexes = TRY(a.GetUnackowledgedZReportsIndexes());
    return {};
  });
  if (!r) return Fail(r.error(), kDriveFailed);
  // With no unacknowledged reports the answer is an empty JSON array, not null.
  c.JSON(nlohmann::ordered_json(indexes));
  return {};
}

Reply Api::ZReportCommand(Context& c, bool open) {
  // The lock is held from parsing to answer, so handlers that take it do not interleave their
  // drive commands.
  std::lock_guard hold(*lock);
  // The fields are parsed before the drive is used, so a bad request returns from here without
  // reaching it.
  const codec::FactoryID id = TRY(FactoryIDParam(c));
  const TimePoint t = TRY(DateTimeField(c));
  const std::optional<Bytes> auth = TRY(POSAuthHeader(c));
  auto r = OnDrive(id, [&](applet0400::AppletImpl& a) -> errors::Result<void> {
    // Sent in the same drive session, ahead of the command; if it fails, the Z-report is neither
    // opened nor closed.
    if (auth) TRY(SendPOSAuth(a, *auth));
    return open ? a.OpenZReport(t) : a.CloseZReport(t);
  });
  if (!r) return Fail(r.error(), kDriveFailed);
  c.OK();
  return {};
}

Reply Api::OpenZReport(Context& c) { return ZReportCommand(c, true); }

Reply Api::CloseZReport(Context& c) { return ZReportCommand(c, false); }

Reply Api::GetZReportInfo(Context& c) {
  std::lock_guard hold(*lock);
  const codec::FactoryID id = TRY(FactoryIDParam(c));
  const std::int16_t index = TRY(IndexField(c));
  const Bytes tags = TRY(TagsField(c));
  applet0400::ZReportInfo info;
  auto r = OnDrive(id, [&](applet0400::AppletImpl& a) -> errors::Result<void> {
    info = TRY(a.GetZReportInfo(index, tags));
    return {};
  });
  if (!r) return Fail(r.error(), kDriveFailed);
  c.JSON(ZReportInfoAnswer(info));
  return {};
}

}  // namespace quorvel::rest
