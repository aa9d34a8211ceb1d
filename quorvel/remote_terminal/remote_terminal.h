// The remote-terminal server: fiscal drives in card readers of other computers serve this
// process as if they were attached here.
//
// On the other computer the card holder (`admin fiscal-drive connect`) opens a mutual-TLS
// connection to this server for each card it lends and answers card requests on it. Every
// such connection becomes a `RemoteReader`, which is both the reader and its card. `Start`
// lends the server's `Context` to the terminal layer (quorvel/terminal, flavour
// `RemoteTerminal`), which lists these readers and runs applet commands through them like
// through local ones.
//
// Link (per connection; the card holder is the TLS client and must present a certificate that
// chains to "root.crt" of the TLS directory; the server presents "server.crt"/"server.key"):
// each direction carries one typed-record stream (orvane/registrator/cardclient). The server
// speaks only when it needs the card: one `CardRequest` (the ATR, or one command), then
// exactly one `CardResponse`. A new connection's first requests come from the next listing:
// the ATR, then GET DATA for the CPLC (80 CA 9F 7F 00; 00 CA 9F 7F after 6D 00).
//
// Deadlines: the TLS handshake of a new connection must end within `HandshakeTimeout`; every
// later read and write moves the connection's deadline to now plus the idle timeout, so an idle
// connection never times out but an exchange whose card holder stays silent fails after it.
// A connection whose send or read of a record failed (a time-out included) is dropped: closed,
// untracked and no longer listed, so a late answer can never be taken for the next command's.
//
// Tasks: one listener task; one short-lived set-up task per accepted connection (handshake,
// then tracking). Card exchanges run on the caller's thread (the terminal layer, under its card
// lock). Locks, always in this order: the listing lock of `Context`, the connection-set lock
// (never held across a network exchange), a reader's exchange lock (one exchange at a time per
// connection).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "orvane/common/lib/codec/factory_id.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/smartcard/smartcard.h"
#include "orvane/common/lib/tlsman/conn.h"
#include "orvane/registrator/cardclient/cardclient.h"
#include "quorvel/terminal/terminal.h"

namespace quorvel::remote_terminal {

namespace errors = ::orvane::common::lib::errors;
namespace codec = ::orvane::common::lib::codec;
namespace sc = ::orvane::common::lib::smartcard;
namespace tlsman = ::orvane::common::lib::tlsman;
namespace cardclient = ::orvane::registrator::cardclient;

// Time limit of the TLS handshake of a new connection. Written before `Start`.
inline std::chrono::milliseconds HandshakeTimeout{10'000};
// How long `Stop` waits for the connections it closed to end. Written before `Stop`.
inline std::chrono::milliseconds StopTimeout{5'000};

class Context;

// The connection of one card holder as the record streams use it: every read and write first
// moves the deadline to now plus `IdleTimeout`; a read takes at most `MaxReadBuffer` bytes (0
// or less: every read ends as the end of the stream).
class ReaderConn : public codec::Reader, public codec::Writer {
 public:
  ReaderConn(std::unique_ptr<tlsman::Conn> conn, std::chrono::nanoseconds idleTimeout, int maxReadBuffer);

  codec::IOResult Read(std::span<std::uint8_t> buf) override;
  codec::IOResult Write(std::span<const std::uint8_t> b) override;
  // Shuts the connection down; callable from any thread while the connection lives.
  void Close() { conn_->Shutdown(); }

  std::string RemoteAddr() const { return conn_->RemoteAddr(); }

  const std::chrono::nanoseconds IdleTimeout;
  const int MaxReadBuffer;

 private:
  void updateDeadline();
  std::unique_ptr<tlsman::Conn> conn_;
};

// A card holder's connection: the reader and, once connected, its card. `Connect` returns the
// reader itself. Exchanges are serialised per reader; `IsCardPresent` may be read from any
// thread.
class RemoteReader final : public sc::Reader, public sc::Card, public std::enable_shared_from_this<RemoteReader> {
 public:
  RemoteReader(std::weak_ptr<Context> ctx, std::unique_ptr<tlsman::Conn> conn, std::chrono::nanoseconds idleTimeout,
               int maxReadBuffer);

  // Reader. Share mode and protocols are ignored; never fails.
  errors::Result<std::shared_ptr<sc::Card>> Connect(std::uint32_t shareMode, std::uint32_t protocols) override;
  // True until an exchange on the connection failed (or the server stopped).
  bool IsCardPresent() override { return !disconnected_.load(); }
  // The card holder's address ("203.0.113.5:50412").
  std::string Name() override { return RemoteAddr(); }

  // Card. The ATR is asked for once and cached (an empty answer is asked for again); a failed
  // exchange gives the empty ATR (logged).
  sc::ATR ATR() override;
  // Does nothing.
  errors::Result<> Disconnect() override { return {}; }
  // One command: the card's answer, or the failure of the exchange ("send error"/"recv error"
  // logged with the address; the connection is dropped), or an error with exactly the card
  // holder's error text. A command over 261 bytes is refused before anything is sent.
  errors::Result<std::vector<std::uint8_t>> Transmit(std::span<const std::uint8_t> command) override;
  // Transmit, and an answer shorter than two bytes fails with "invalid response size %d, it
  // shouldn't be less %v".
  errors::Result<sc::ResponseAPDU> TransmitAPDU(const sc::CommandAPDU& command) override;

  std::string RemoteAddr() const { return remote_; }
  // The factory id read by the first listing that could read it.
  std::optional<codec::FactoryID> GetFactoryID() const;

 private:
  friend class Context;
  friend void Stop();
  // One request and its response, under mtx_ (held by the caller).
  errors::Result<cardclient::CardResponse> exchange(const cardclient::CardRequest& req);
  // Marks the reader without card, closes and untracks the connection.
  void drop();

  std::weak_ptr<Context> ctx_;
  ReaderConn readerCon_;
  std::string remote_;
  cardclient::RecordEncoder enc_;
  cardclient::RecordDecoder dec_;
  sc::ATR atr_;
  std::mutex mtx_;
  std::optional<codec::FactoryID> factoryID_;  // written under the context's listing lock
  std::atomic<bool> disconnected_{false};
};

// The running server: made by `Start`, lent to the terminal layer, ended by `Stop`.
class Context final : public terminal::RemoteTerminalContext, public std::enable_shared_from_this<Context> {
 public:
  // The readers whose card holders lent a card with a readable factory id (in no fixed
  // order); never fails. Card holders met for the first time are asked for the ATR and the
  // CPLC here; readers whose card cannot be reached or whose factory id cannot be read are
  // left out with a logged line. One listing at a time.
  errors::Result<std::vector<std::shared_ptr<sc::Reader>>> ListReadersWithCard() override;
  // Does nothing.
  errors::Result<> Release() { return {}; }

  // ":" and the port asked for; the port actually listened on (useful after port 0).
  const std::string& Addr() const { return addr_; }
  int Port() const { return boundPort_; }
  // Tracked connections.
  std::size_t Connections() const;
  // Test seam: waits until exactly `n` connections are tracked; false after `timeout`.
  bool WaitConnections(std::size_t n, std::chrono::milliseconds timeout) const;

  ~Context() override;

 private:
  friend errors::Result<> Start(std::string_view, int, std::chrono::nanoseconds, int);
  friend void Stop();
  friend class RemoteReader;

  void listen();
  void setup(int fd);
  void trackConn(const std::shared_ptr<RemoteReader>& r);
  void deleteConn(const RemoteReader* r);
  void wake();

  std::string dir_;
  int port_ = 0;
  std::string addr_;
  std::chrono::nanoseconds idleTimeout_{};
  int maxReadBytes_ = 0;
  tlsman::Config tlsConfig_;
  int listener_ = -1;
  int wakeFd_ = -1;
  int boundPort_ = 0;
  std::thread listenerTask_;

  mutable std::mutex mu_;  // conns_, pending_, inShutdown_
  mutable std::condition_variable changed_;  // signalled on every change of conns_ and pending_
  std::set<std::shared_ptr<RemoteReader>> conns_;
  std::set<int> pending_;  // sockets of connections in set-up
  bool inShutdown_ = false;

  std::mutex lock_;  // one listing at a time
};

// Starts the server: validates the idle timeout (under 1 s: "invalid idle timeout", nothing
// else happens), loads the TLS files of `dir`, listens on ":"+port on every interface (0 picks
// a free port), starts the listener task, makes the context current and lends it to the
// terminal layer. Missing or bad TLS files and a failed listen are logged at fatal level
// ("failed to create tls manager: ", "failed to get server keypair: ", "failed to get root
// certificate: ", "failed to make tls config: ", "error listen remote terminal service: ",
// each followed by the error's text), which ends the process. A second `Start` before `Stop`
// fails with "remote terminal service is already started".
errors::Result<> Start(std::string_view dir, int port, std::chrono::nanoseconds idleTimeout, int readLimit);

// Stops the server started last: stops accepting, closes every card-holder connection (and
// those still in set-up), then waits until none is left or `StopTimeout` has passed, logging
// "waiting on %v connections" every 500 ms while some are left and once as the wait ends (with
// 0 as soon as the last one is gone, at once when none was left); finally takes the context
// back from the terminal layer. Does nothing when no server runs.
void Stop();

// The context `Start` made, or none.
std::shared_ptr<Context> CurrentContext();

// The CPLC of a card: GET DATA 80 CA 9F 7F 00, and 00 CA 9F 7F after 6D 00, trace-logged as
// "<< %s" / ">> %s". On 90 00 to the first form a leading 9F 7F and its length byte are dropped
// (when more follows); the second form's data are returned as they stand. Another status word
// fails with "failed to read CPLC of card in reader '%v': %04X".
errors::Result<std::vector<std::uint8_t>> GetCPLC(sc::Card& card, sc::Reader& reader);

}  // namespace quorvel::remote_terminal
