// TCP sockets of the remote-terminal link and the card relay: listening, accepting, dialling
// under a deadline, and the text form of socket addresses.
//
// Every socket made here is close-on-exec and has TCP_NODELAY; the caller owns the returned
// descriptor and closes it. Reads and writes go through a stream with deadlines
// (orvane/gw/message/socket.h `FdStream`, or `Conn` of conn.h for TLS).
//
// Thread safety: plain functions; call from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "orvane/common/lib/errors/errors.h"

namespace orvane::common::lib::tlsman {

namespace errors = ::orvane::common::lib::errors;

// Listens on "host:port" ("[v6]:port"; an empty host means every interface, IPv6 and IPv4;
// port 0 picks a free port). Failure: "listen tcp %v: %v" (address, reason).
errors::Result<int> ListenTCP(std::string_view address);

// Accepts one connection (blocking). Failure: "accept: %v" (system reason).
errors::Result<int> AcceptTCP(int listener);

// Connects to "host:port" before `timeout` passes; the socket is blocking, with TCP_NODELAY
// and TCP keep-alive probes every `keepAlive` (none when zero). Failure: "dial tcp %v: %v".
errors::Result<int> DialTCP(std::string_view address, std::chrono::milliseconds timeout,
                            std::chrono::seconds keepAlive = std::chrono::seconds(0));

// Turns on TCP keep-alive probes every `period` (idle time and interval alike).
void SetKeepAlive(int fd, std::chrono::seconds period);

// "127.0.0.1:4388", "[::1]:4388"; "" when the address cannot be read.
std::string LocalAddr(int fd);
std::string RemoteAddr(int fd);

// Splits "host:port" ("[v6]:port" too); false when there is no port.
bool SplitHostPort(std::string_view address, std::string& host, std::string& port);

}  // namespace orvane::common::lib::tlsman
