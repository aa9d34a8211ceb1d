/*
 * Turns a parsed or textual client address into its JSON record; the text overload parses first
 * and then delegates, so both fill the fields alike.
 */
#include "orvane/processor/frame/client_address.h"

namespace orvane::processor::frame {

members::JsonClientTCPAddress ClientAddress(const codec::TCPAddr& addr) {
  return members::JsonClientTCPAddress{addr.IPString(), addr.Port};
}

std::optional<members::JsonClientTCPAddress> ClientAddress(std::string_view clientTCPAddr) {
  if (clientTCPAddr.empty()) return std::nullopt;
  return ClientAddress(codec::ConverTCPAddr(clientTCPAddr));
}

}  // namespace orvane::processor::frame
