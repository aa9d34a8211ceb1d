// Stream sockets: TCP listening, accepting and dialling under a deadline, dialling a UNIX
// socket, and the text form of socket addresses.
//
// Every socket made here is blocking and close-on-exec; every TCP socket has TCP_NODELAY. The
// caller owns a returned descriptor and closes it. Reads and writes go through a stream with
// deadlines (fd_stream.h `FdStream`, or a TLS connection over it).
//
// Thread safety: plain functions; call from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/netio/fd_stream.h"

namespace orvane::common::lib::netio {

// The failure of a dial: a network kind (`IOError`, op "dial") whose text is the whole
// message, "dial tcp 127.0.0.1:9: Connection refused", "dial tcp 10.0.0.1:9: i/o timeout".
// Errno() is the system's reason (EINVAL for an address without port, EHOSTUNREACH for a name
// that does not resolve); Timeout() is true when the deadline passed.
class DialError : public IOError {
 public:
  DialError(std::string text, int err, bool timeout) : IOError("dial", err, timeout), text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

// Listens on "host:port" ("[v6]:port"; an empty host means every interface, IPv6 and IPv4;
// port 0 picks a free port). Failure: "listen tcp %v: %v" (address, reason).
errors::Result<int> ListenTCP(std::string_view address);

// Accepts one connection (blocking), with TCP_NODELAY set. Failure: "accept: %v" (system
// reason).
errors::Result<int> AcceptTCP(int listener);

// Connects to "host:port" ("[v6]:port") before `timeout` passes, trying each resolved address
// in turn; the socket has TCP_NODELAY and TCP keep-alive probes every `keepAlive` (none when
// zero). Failure: a record whose reason is a `DialError`.
errors::Result<int> DialTCP(std::string_view address, std::chrono::milliseconds timeout,
                            std::chrono::seconds keepAlive = std::chrono::seconds(0));

// Connects to the UNIX stream socket at `path`; a connect that waits (the listener's backlog is
// full) gives up after `timeout`. Failure: "dial unix %v: %v" (path, reason).
errors::Result<int> DialUnix(std::string_view path, std::chrono::milliseconds timeout);

// Turns on TCP keep-alive probes every `period` (idle time and interval alike).
void SetKeepAlive(int fd, std::chrono::seconds period);

// "127.0.0.1:4388", "[::1]:4388"; "" when the address cannot be read.
std::string LocalAddr(int fd);
std::string RemoteAddr(int fd);

// Splits "host:port" ("[v6]:port" too); false when there is no port.
bool SplitHostPort(std::string_view address, std::string& host, std::string& port);

}  // namespace orvane::common::lib::netio
