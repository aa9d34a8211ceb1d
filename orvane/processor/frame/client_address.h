// The device's connection address as the processors' JSON documents carry it: the
// `JsonClientTCPAddress` that every document version shares (orvane/common/lib/post/members).
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string_view>

#include "orvane/common/lib/codec/tcp_addr.h"
#include "orvane/common/lib/post/members/members.h"

namespace orvane::processor::frame {

namespace codec = ::orvane::common::lib::codec;
namespace members = ::orvane::common::lib::post::members;

// The record of `addr`: IP in dotted decimal, and the port.
members::JsonClientTCPAddress ClientAddress(const codec::TCPAddr& addr);

// The record of the address `ConverTCPAddr` finds in a handler record's client address text
// (IP "0.0.0.0" and port 0 when the text holds none); absent for an empty text.
std::optional<members::JsonClientTCPAddress> ClientAddress(std::string_view clientTCPAddr);

}  // namespace orvane::processor::frame
