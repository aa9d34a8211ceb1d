// The PC/SC daemon client reading whatever a daemon might send back: every reply, the reader
// table and the transmit answer must stay within their buffers.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstddef>

#include "quorvel/smartcard/pcsc/pcsc.h"
#include "quorvel/smartcard/relay/frame.h"
#include "quorvel/smartcard/wren/wren.h"

namespace pcsc = ::quorvel::smartcard::pcsc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return 0;
  {
    ::orvane::common::lib::codec::BytesReader r({data, size});
    // The same bytes go through the relay frame reader first, until a read fails; the socket part
    // below starts again from the first byte.
    while (::quorvel::smartcard::relay::Read(r)) {
    }
  }
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  // One thread plays both ends, so the whole input is queued before the client reads any of it.
  // Both buffers are asked to hold more than the 65536-byte limit.
  int big = 1 << 20;
  ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  ::setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  std::size_t done = 0;
  // A short send resumes at done. With MSG_DONTWAIT a full buffer ends the loop and the client
  // gets a truncated stream, where a blocking send would hang with nobody reading.
  while (done < size) {
    const ssize_t n = ::send(sv[1], data + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::shutdown(sv[1], SHUT_WR);
  pcsc::RequestTimeout = std::chrono::milliseconds(100);
  {
    // The calls below draw their replies from one queued stream, and results are dropped so that a
    // failed call doesn't stop the later ones from running.
    pcsc::PCSCLiteClient c(sv[0]);  // owns sv[0]
    (void)c.EstablishContext();
    if (auto readers = c.ListReaders()) {
      for (const pcsc::Reader* r : *readers) {
        (void)r->Name();
        (void)r->String();
        (void)r->ATR();
      }
    }
    (void)c.CardConnect(1, "Reader", 1, 3);
    std::array<std::uint8_t, ::quorvel::smartcard::wren::kRecvBufferSize> buf;
    const std::uint8_t cmd[] = {0x80, 0xCA, 0x9F, 0x7F, 0x00};
    (void)c.Transmit(1, 2, cmd, buf);
    (void)c.CardDisconnect(1);
    (void)c.ReleaseContext(1);
  }
  ::close(sv[1]);
  return 0;
}
