// The POS authentication handlers: bind the drive to the POS's secret key, fetch the drive's
// challenge, and hand the drive the POS's digest. The service computes nothing itself.
#include "quorvel/rest/api.h"

namespace quorvel::rest {

Reply Api::POSLock(Context& c) {
  std::lock_guard hold(*lock);
  const codec::FactoryID id = TRY(FactoryIDParam(c));
  // The key's bytes are the drive's to judge (an absent field sends an empty key). A malformed
  // text is refused without showing any of its characters.
  auto key = DecodeHex(c.FormValue("SecretKey"), /*secret=*/true);
  if (!key) return Fail(key.error(), "invalid SecretKey field value");
  auto r = OnDrive(id, [&](applet0400::AppletImpl& a) { return a.POSLock(*key); });
  if (!r) return Fail(r.error(), kDriveFailed);
  c.OK();
  return {};
}

Reply Api::POSChallenge(Context& c) {
  std::lock_guard hold(*lock);
  const codec::FactoryID id = TRY(FactoryIDParam(c));
  Bytes challenge;
  auto r = OnDrive(id, [&](applet0400::AppletImpl& a) -> errors::Result<void> {
    challenge = TRY(a.POSChallenge());
    return {};
  });
  if (!r) return Fail(r.error(), kDriveFailed);
  c.JSON(Hex(challenge));
  return {};
}

Reply Api::POSAuth(Context& c) {
  std::lock_guard hold(*lock);
  const codec::FactoryID id = TRY(FactoryIDParam(c));
  // Sent also when empty: the drive decides.
  auto digest = DecodeHex(c.Header("X-POS-Auth"), /*secret=*/true);
  if (!digest) return Fail(digest.error(), "invalid X-POS-Auth header value");
  auto r = OnDrive(id, [&](applet0400::AppletImpl& a) { return SendPOSAuth(a, *digest); });
  if (!r) return Fail(r.error(), kDriveFailed);
  c.OK();
  return {};
}

}  // namespace quorvel::rest
