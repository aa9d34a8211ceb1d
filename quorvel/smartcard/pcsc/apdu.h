// The APDU exchange both PC/SC card flavours share (the daemon socket flavour and the system
// library flavour): the T=0 adaptation around one raw transmit, and the answer check.
//
// With `AdaptT0Protocol` on, a 4-byte command goes out with Le 00 appended, and an answer of
// exactly 61 xx is followed by one GET RESPONSE 00 C0 00 00 xx whose answer is returned instead
// (an answer with data before 61 xx is final). Every answer must hold at least the status word.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/smartcard/smartcard.h"

namespace quorvel::smartcard::pcsc {

namespace errors = ::orvane::common::lib::errors;
namespace sc = ::orvane::common::lib::smartcard;

// `transmit(bytes)` is the flavour's raw exchange; `id` names the card in messages.
template <class Transmit, class ID>
errors::Result<sc::ResponseAPDU> TransmitAPDU(Transmit&& transmit, const sc::CommandAPDU& apdu, const ID& id) {
  auto exchange = [&](const sc::CommandAPDU& command) -> errors::Result<sc::ResponseAPDU> {
    auto answer = transmit(std::span<const std::uint8_t>(command));
    if (!answer) {
      return errors::Errorsf(answer.error(), "failed to transmit apdu command '%v' to smartcard id '%v'", command, id);
    }
    // Kept for the message only when the check is going to fail.
    const std::vector<std::uint8_t> bytes = answer->size() < 2 ? *answer : std::vector<std::uint8_t>{};
    auto response = sc::Response(std::move(*answer));
    if (!response) {
      return errors::Errorsf(response.error(), "failed to parse response '%x' for apdu command '%v' of smartcard id '%v'",
                             bytes, command, id);
    }
    return response;
  };
  auto response = TRY(exchange(sc::AdaptT0Command(apdu)));
  if (auto get = sc::T0GetResponse(response)) return exchange(*get);
  return response;
}

}  // namespace quorvel::smartcard::pcsc
