/*
 * Plays the daemon side of the socket protocol inside the calling process. One acceptor thread
 * polls the listening socket and a wake pipe, and starts a Serve thread for each connection it
 * takes. Serve reads a request in full, records it, offers it to the hook and otherwise lets
 * Handle answer from the slots. mu_ guards the slots, the recorded requests, the card handles and
 * the lists of connections and threads, while the counters are atomics so that accessors can read
 * them without the lock. Stop ends the acceptor before it joins the serving threads.
 */
#include "quorvel/smartcard/fakepcscd/fakepcscd.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "orvane/common/lib/codec/stream.h"
#include "orvane/common/lib/netio/fd_stream.h"

namespace quorvel::smartcard::fakepcscd {
namespace {

namespace wire = pcsc::wire;
namespace codec = ::orvane::common::lib::codec;
namespace netio = ::orvane::common::lib::netio;

// Whole reads and writes, waiting as long as it takes (the test's client or Stop ends them).
bool ReadAll(int fd, std::uint8_t* p, std::size_t n) {
  netio::FdStream s(fd);
  return codec::ReadFull(s, {p, n}).second.IsNil();
}

bool WriteAll(int fd, const void* data, std::size_t n) {
  netio::FdStream s(fd);
  return s.Write({static_cast<const std::uint8_t*>(data), n}).second.IsNil();
}

// Copies the record out with memcpy because the byte buffer need not be aligned for R. The caller
// must already have read the whole record behind the header.
template <class R>
R RecordOf(const Request& req) {
  R r;
  std::memcpy(&r, req.bytes.data() + sizeof(wire::Header), sizeof r);
  return r;
}

// Sizes come from the command, not from the size field of the header. kGetReadersState falls to
// the default because it is a bare header; an unknown command also gets 0, so it is still recorded
// before Handle rejects it.
std::size_t RecordSize(std::uint32_t command) {
  switch (command) {
    case wire::kEstablishContext: return sizeof(wire::EstablishContext);
    case wire::kReleaseContext: return sizeof(wire::ReleaseContext);
    case wire::kConnect: return sizeof(wire::Connect);
    case wire::kDisconnect: return sizeof(wire::Disconnect);
    case wire::kTransmit: return sizeof(wire::Transmit);
    default: return 0;
  }
}

}  // namespace

FakeDaemon::FakeDaemon() {
  char tmpl[] = "/tmp/fakepcscd.XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  path_ = dir_ + "/pcscd.comm";
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed, so the path stays terminated. It is 32 bytes long: 21 for the
  // directory and 11 for "/pcscd.comm".
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  // A failed socket() is caught here too, since bind rejects descriptor -1.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("cannot listen on " + path_);
  }
  if (::pipe(wake_) != 0) throw std::runtime_error("pipe failed");
  // Started last, because AcceptLoop uses both the listening socket and the pipe at once.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakeDaemon::~FakeDaemon() {
  Stop();
  ::unlink(path_.c_str());
  ::rmdir(dir_.c_str());
}

// A second call returns early, so the destructor can follow an explicit Stop. The lock is released
// before the joins because Serve needs mu_ on its way out.
void FakeDaemon::Stop() {
  {
    std::lock_guard l(mu_);
    if (stopped_) return;
    stopped_ = true;
    // Wakes threads blocked in a read, which then fails and ends their Serve loop.
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  }
  [[maybe_unused]] auto w = ::write(wake_[1], "x", 1);
  // Once the acceptor is gone nothing appends to servers_, so the loop below can walk it without
  // the lock.
  acceptor_.join();
  for (auto& t : servers_) t.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void FakeDaemon::AddSlot(Slot s) {
  std::lock_guard l(mu_);
  slots_.push_back(std::move(s));
}

std::vector<Request> FakeDaemon::Requests() const {
  std::lock_guard l(mu_);
  return requests_;
}

std::vector<std::uint32_t> FakeDaemon::Commands() const {
  std::lock_guard l(mu_);
  std::vector<std::uint32_t> out;
  for (const auto& r : requests_) out.push_back(r.command);
  return out;
}

void FakeDaemon::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard l(mu_);
    // Catches a connection accepted after Stop went through conns_. Its socket would never be shut
    // down, and joining its thread could block forever.
    if (stopped_) {
      ::close(fd);
      return;
    }
    ++accepted_;
    // Counted before the thread starts, so the decrement at the end of Serve cannot come first.
    ++open_connections_;
    conns_.push_back(fd);
    servers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void FakeDaemon::Serve(int fd) {
  int contexts = 0;
  for (;;) {
    wire::Header h;
    if (!ReadAll(fd, reinterpret_cast<std::uint8_t*>(&h), sizeof h)) break;
    Request req;
    req.command = h.command;
    req.bytes.resize(sizeof h + RecordSize(h.command));
    std::memcpy(req.bytes.data(), &h, sizeof h);
    if (!ReadAll(fd, req.bytes.data() + sizeof h, req.bytes.size() - sizeof h)) break;
    if (h.command == wire::kTransmit) {
      const auto t = RecordOf<wire::Transmit>(req);
      const std::size_t at = req.bytes.size();
      // The length of the command is known only once the record is in, so the buffer grows a
      // second time: a 5-byte command adds 5 bytes behind the record.
      req.bytes.resize(at + t.sendLength);
      if (!ReadAll(fd, req.bytes.data() + at, t.sendLength)) break;
    }
    {
      std::lock_guard l(mu_);
      // Recorded before any reply is written, so a client that has its answer will find the
      // request in Requests().
      requests_.push_back(req);
    }
    if (h.command == wire::kEstablishContext) ++contexts;
    if (h.command == wire::kReleaseContext) --contexts;
    // Runs on this connection's thread without mu_ held, so the hook may call the accessors.
    // Returning true skips Handle.
    if (hook && hook(fd, req)) continue;
    if (!Handle(fd, req)) break;
  }
  // A client that goes away takes its contexts with it, as with the real daemon.
  live_contexts_ -= contexts;
  // The count changes under the mutex so that WaitOpenConnections cannot miss the wake-up between
  // its test and its wait. live_contexts_ is updated first, so a woken test sees the new value.
  std::lock_guard l(mu_);
  --open_connections_;
  closed_.notify_all();
}

bool FakeDaemon::WaitOpenConnections(int n) {
  std::unique_lock l(mu_);
  return closed_.wait_for(l, std::chrono::seconds(10), [&] { return open_connections_.load() <= n; });
}

// Replies reuse the request's record with the result fields filled in, so the other fields are
// echoed. Returning false ends the serving loop.
bool FakeDaemon::Handle(int fd, Request& req) {
  switch (req.command) {
    case wire::kEstablishContext: {
      auto r = RecordOf<wire::EstablishContext>(req);
      {
        std::lock_guard l(mu_);
        // The counter is shared by all connections: the first context is 0x5000, the next 0x5001.
        r.context = next_context_++;
      }
      r.rv = 0;
      ++live_contexts_;
      return WriteAll(fd, &r, sizeof r);
    }
    case wire::kReleaseContext: {
      auto r = RecordOf<wire::ReleaseContext>(req);
      r.rv = 0;
      --live_contexts_;
      return WriteAll(fd, &r, sizeof r);
    }
    case wire::kGetReadersState: {
      // The reply is always the full table. Unused records stay zero, and their empty names are
      // where the client stops counting.
      std::array<wire::ReaderState, wire::kMaxReaders> table{};
      {
        std::lock_guard l(mu_);
        for (std::size_t i = 0; i < slots_.size() && i < wire::kMaxReaders; ++i) {
          auto& rec = table[i];
          std::memcpy(rec.readerName, slots_[i].name.data(), std::min(slots_[i].name.size(), wire::kMaxReaderName));
          rec.readerState = slots_[i].state;
          rec.eventCounter = 1;
          // Reports the full length although the copy below is cut to kMaxATR, so an overlong ATR
          // yields a record that Reader::ATR refuses.
          rec.cardAtrLength = static_cast<std::uint32_t>(slots_[i].atr.size());
          if (!slots_[i].atr.empty()) {
            std::memcpy(rec.cardAtr, slots_[i].atr.data(), std::min(slots_[i].atr.size(), wire::kMaxATR));
          }
          rec.cardProtocol = slots_[i].protocol;
        }
      }
      return WriteAll(fd, table.data(), sizeof table);
    }
    case wire::kConnect: {
      auto r = RecordOf<wire::Connect>(req);
      const std::string name(r.readerName, strnlen(r.readerName, wire::kMaxReaderName));
      std::lock_guard l(mu_);
      r.rv = 0x80100009;  // SCARD_E_UNKNOWN_READER
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        // Compares against the cut name, since a client can send no more than kMaxReaderName
        // bytes. With duplicate names the first slot wins.
        if (slots_[i].name.substr(0, wire::kMaxReaderName) != name) continue;
        r.rv = slots_[i].connectRv;
        if (r.rv == 0) {
          r.card = next_card_++;
          r.activeProtocol = slots_[i].protocol;
          // Keeps an index rather than a pointer, because AddSlot may reallocate slots_.
          cards_[r.card] = i;
          ++connected_cards_;
        }
        break;
      }
      return WriteAll(fd, &r, sizeof r);
    }
    case wire::kDisconnect: {
      auto r = RecordOf<wire::Disconnect>(req);
      std::lock_guard l(mu_);
      // erase returns the number of entries removed, so disconnecting the same handle twice gives
      // the error the second time.
      r.rv = cards_.erase(r.card) ? 0 : 0x80100003;  // SCARD_E_INVALID_HANDLE
      if (r.rv == 0) --connected_cards_;
      return WriteAll(fd, &r, sizeof r);
    }
    case wire::kTransmit: {
      auto r = RecordOf<wire::Transmit>(req);
      std::span<const std::uint8_t> command(req.bytes.data() + sizeof(wire::Header) + sizeof r, r.sendLength);
      std::function<Bytes(std::span<const std::uint8_t>)> answer;
      bool known = false;
      {
        std::lock_guard l(mu_);
        if (auto it = cards_.find(r.card); it != cards_.end()) {
          known = true;
          // Copied so that the callback runs after mu_ is released and may itself use the daemon's
          // accessors.
          answer = slots_[it->second].answer;
        }
      }
      Bytes out = !known ? Bytes{} : answer ? answer(command) : Bytes{0x90, 0x00};
      if (!known) {
        r.rv = 0x80100003;
      } else if (out.size() > r.recvLength) {
        r.rv = 0x80100008;  // SCARD_E_INSUFFICIENT_BUFFER
      } else {
        r.rv = 0;
      }
      // A failed transmit sends the record alone; the client expects answer bytes only after a
      // zero rv.
      if (r.rv != 0) return WriteAll(fd, &r, sizeof r);
      r.recvLength = static_cast<std::uint32_t>(out.size());
      Bytes reply(sizeof r + out.size());
      std::memcpy(reply.data(), &r, sizeof r);
      if (!out.empty()) std::memcpy(reply.data() + sizeof r, out.data(), out.size());
      return WriteAll(fd, reply.data(), reply.size());
    }
    default:
      return false;  // unknown command: hang up
  }
}

}  // namespace quorvel::smartcard::fakepcscd
