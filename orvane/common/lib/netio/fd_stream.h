// A connected socket (TCP, UNIX or a socket pair) as a byte stream of the codecs, with read and
// write deadlines.
//
// `FdStream` never reads ahead: a frame reader that takes exactly one frame's bytes leaves every
// byte after the frame in the socket for the next reader. A whole frame handed to one `Write` is
// sent at once (as far as the socket buffer takes it).
//
// Thread safety: a stream belongs to one task at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "orvane/common/lib/codec/stream.h"
#include "orvane/common/lib/errors/errors.h"

namespace orvane::common::lib::netio {

namespace errors = ::orvane::common::lib::errors;
namespace codec = ::orvane::common::lib::codec;

// A failure of a socket operation: the operation ("read", "write", "dial") and the system error
// number, or a passed deadline. Text: "read: i/o timeout", "write: Broken pipe". Callers tell
// network failures apart from others by this kind (errors::As).
class IOError : public errors::Cause {
 public:
  IOError(std::string op, int err, bool timeout) : op_(std::move(op)), errno_(err), timeout_(timeout) {}
  std::string Text() const override;
  bool Timeout() const { return timeout_; }
  int Errno() const { return errno_; }

 private:
  std::string op_;
  int errno_;
  bool timeout_;
};

// Reads and writes a connected stream socket under deadlines. It does not own the descriptor
// (the caller closes it). An operation waits at most until its deadline and then fails with an
// `IOError` whose Timeout() is true; without a deadline it may wait forever, so network callers
// always set one. The end of the stream is codec::ErrEOF. Writes never raise SIGPIPE.
class FdStream : public codec::Reader, public codec::Writer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FdStream(int fd) : fd_(fd) {}

  // A deadline is a point in time, not a duration: it covers every operation until it is set
  // again (a whole message, or a whole exchange).
  void SetDeadline(Clock::time_point t) { read_deadline_ = write_deadline_ = t; }
  void SetReadDeadline(Clock::time_point t) { read_deadline_ = t; }
  void SetWriteDeadline(Clock::time_point t) { write_deadline_ = t; }

  // One receive of at most buf.size() bytes (at least one unless it fails).
  codec::IOResult Read(std::span<std::uint8_t> buf) override;
  // Sends all of b, or fails with the count sent so far.
  codec::IOResult Write(std::span<const std::uint8_t> b) override;

  int fd() const { return fd_; }

 private:
  int fd_;
  Clock::time_point read_deadline_ = Clock::time_point::max();
  Clock::time_point write_deadline_ = Clock::time_point::max();
};

}  // namespace orvane::common::lib::netio
