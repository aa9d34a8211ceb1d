// The challenge-signing route /Auth/SignChallenge/:FactoryID: the drive signs a challenge
// that a server gave the POS.
#include "quorvel/rest/api.h"
#include "quorvel/valid/valid.h"

namespace quorvel::rest {
namespace {

// The challenge travels as the data of one short command: at most 255 bytes.
constexpr std::size_t kMaxChallenge = 255;

}  // namespace

Reply Api::SignChallenge(Context& c) {
  std::lock_guard hold(*lock);
  const codec::FactoryID id = TRY(FactoryIDParam(c));
  auto challenge = DecodeHex(c.FormValue("AuthChallenge"));
  if (!challenge) return Fail(challenge.error(), "invalid AuthChallenge field value");
  if (challenge->size() > kMaxChallenge) {
    // Refused here, as a bad input, rather than by the applet client as a failed command.
    std::vector<valid::FieldError> e{{"AuthChallenge", "AuthChallenge", "max", std::to_string(kMaxChallenge)}};
    return Fail(errors::CausePtr(std::make_shared<valid::ValidationErrors>(std::move(e))),
                "invalid AuthChallenge field value");
  }
  Bytes answer;
  auto r = OnDrive(id, [&](applet0400::AppletImpl& a) -> errors::Result<void> {
    answer = TRY(a.SignedChallengeAuth(*challenge));
    return {};
  });
  if (!r) return Fail(r.error(), kDriveFailed);
  c.JSON(Hex(answer));
  return {};
}

}  // namespace quorvel::rest
