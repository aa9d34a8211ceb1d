/*
 * Runs a TLS server to which remote card holders connect, and presents each connection as a smart
 * card reader whose card is driven over the stream. Start builds the TLS configuration, opens the
 * listener and runs listen on a thread; each accepted socket gets its own thread in setup, which
 * handshakes and hands a RemoteReader to trackConn. ListReadersWithCard then queries the tracked
 * readers. A context's mu_ guards inShutdown_, conns_ and pending_, while a reader's mtx_ keeps
 * its request and answer pairs whole; mtx_ may be held when mu_ is taken, not the reverse. Stop
 * sets inShutdown_ before it looks at either set.
 */
#include "quorvel/remote_terminal/remote_terminal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/netio/net.h"
#include "orvane/common/lib/smartcard/iso7816/iso7816.h"
#include "orvane/common/lib/tlsman/tlsman.h"

namespace quorvel::remote_terminal {
namespace {

namespace logger = ::orvane::common::lib::logger;
namespace netio = ::orvane::common::lib::netio;
namespace iso7816 = ::orvane::common::lib::smartcard::iso7816;
using Clock = tlsman::Conn::Clock;

// Guards current. Start holds it for its whole run, so of two simultaneous calls the second finds
// the first one's outcome.
std::mutex current_mu;
std::shared_ptr<Context> current;

constexpr auto kTick = std::chrono::milliseconds(500);
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

}  // namespace

// ---- ReaderConn ----

ReaderConn::ReaderConn(std::unique_ptr<tlsman::Conn> conn, std::chrono::nanoseconds idleTimeout, int maxReadBuffer)
    : IdleTimeout(idleTimeout), MaxReadBuffer(maxReadBuffer), conn_(std::move(conn)) {}

// The deadline is a fixed point in time, so it is renewed before each read and write. The timeout
// thus limits a single operation; time spent between operations does not count against the next
// one.
void ReaderConn::updateDeadline() {
  conn_->SetDeadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(IdleTimeout));
}

// The limit applies to one read, not to the whole stream: a 4096-byte buffer with a limit of 1024
// is filled with at most 1024 bytes, and the caller reads again for more. A limit of zero or less
// reads as end of stream.
codec::IOResult ReaderConn::Read(std::span<std::uint8_t> buf) {
  updateDeadline();
  if (MaxReadBuffer <= 0) return {0, codec::ErrEOF()};
  return conn_->Read(buf.first(std::min(buf.size(), static_cast<std::size_t>(MaxReadBuffer))));
}

codec::IOResult ReaderConn::Write(std::span<const std::uint8_t> b) {
  updateDeadline();
  return conn_->Write(b);
}

// ---- RemoteReader ----

RemoteReader::RemoteReader(std::weak_ptr<Context> ctx, std::unique_ptr<tlsman::Conn> conn,
                           std::chrono::nanoseconds idleTimeout, int maxReadBuffer)
    : ctx_(std::move(ctx)),
      readerCon_(std::move(conn), idleTimeout, maxReadBuffer),
      remote_(readerCon_.RemoteAddr()),
      enc_(readerCon_),
      dec_(readerCon_) {}

// The reader is its own card, so the returned pointer shares ownership of this very object and
// both arguments are ignored. The object must already be held by a shared_ptr.
errors::Result<std::shared_ptr<sc::Card>> RemoteReader::Connect(std::uint32_t, std::uint32_t) {
  return std::shared_ptr<sc::Card>(shared_from_this());
}

std::optional<codec::FactoryID> RemoteReader::GetFactoryID() const { return factoryID_; }

// Ends the connection for good: the flag makes later exchanges fail without touching the stream,
// and deleteConn wakes a Stop that is waiting. The context is only weakly held and may already be
// gone.
void RemoteReader::drop() {
  disconnected_ = true;
  readerCon_.Close();
  if (auto ctx = ctx_.lock()) ctx->deleteConn(this);
}

// Sends one request and reads its one answer. The caller must hold mtx_, because answers are
// matched to requests by order alone. A failure in either half drops the connection.
errors::Result<cardclient::CardResponse> RemoteReader::exchange(const cardclient::CardRequest& req) {
  if (disconnected_) return errors::Errorf("card holder %v is disconnected", remote_);
  if (auto sent = enc_.Encode(req); !sent) {
    logger::Errorf("send error %v: %v", remote_, sent.error());
    drop();
    return sent.error();
  }
  auto resp = dec_.DecodeResponse();
  if (!resp) {
    logger::Errorf("recv error  %v: %v", remote_, resp.error());
    // The answer may still come; the connection goes, so it is never taken for the next one.
    drop();
    return resp.error();
  }
  return resp;
}

sc::ATR RemoteReader::ATR() {
  std::lock_guard l(mtx_);
  // An empty value means not yet known, so a failed read is not cached, while a successful one
  // saves the round trip from then on.
  if (!atr_.empty()) return atr_;
  auto resp = exchange(cardclient::CardRequest{.ATR = true});
  if (!resp) return {};
  atr_ = sc::ATR(std::move(resp->Response));
  return atr_;
}

errors::Result<std::vector<std::uint8_t>> RemoteReader::Transmit(std::span<const std::uint8_t> command) {
  // Checked before the lock and before anything is sent, so an oversized command leaves the
  // connection usable.
  if (command.size() > cardclient::kMaxCommand) {
    return errors::Errorf("command of %d bytes is too long, at most %d", command.size(), cardclient::kMaxCommand);
  }
  std::lock_guard l(mtx_);
  auto resp = TRY(exchange(cardclient::CardRequest{.Command = {command.begin(), command.end()}}));
  // An error reported by the holder fails this command only; the stream is still in step and stays
  // open.
  if (!resp.ErrorMessage.empty()) return errors::Errorf("%s", resp.ErrorMessage);
  return std::move(resp.Response);
}

errors::Result<sc::ResponseAPDU> RemoteReader::TransmitAPDU(const sc::CommandAPDU& command) {
  return sc::Response(TRY(Transmit(command)));
}

// ---- Context ----

Context::~Context() {
  // listen sets listener_ to -1 once it has closed it, so this closes a listener whose loop never
  // ran, as when Start fails at the eventfd.
  if (listener_ >= 0) ::close(listener_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

std::size_t Context::Connections() const {
  std::lock_guard l(mu_);
  return conns_.size();
}

bool Context::WaitConnections(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(mu_);
  return changed_.wait_for(l, timeout, [&] { return conns_.size() == n; });
}

void Context::trackConn(const std::shared_ptr<RemoteReader>& r) {
  {
    std::lock_guard l(mu_);
    // The test and the insertion share one lock. Stop sets the flag under the same mutex before it
    // copies conns_, so a reader is either in that copy or turned away here.
    if (!inShutdown_) {
      conns_.insert(r);
      changed_.notify_all();
      return;
    }
  }
  r->disconnected_ = true;  // the server stopped meanwhile
}

// Removing a reader that is already gone is harmless: Stop and drop may both get here for the same
// one.
void Context::deleteConn(const RemoteReader* r) {
  std::lock_guard l(mu_);
  auto it = std::find_if(conns_.begin(), conns_.end(), [&](const auto& c) { return c.get() == r; });
  if (it != conns_.end()) conns_.erase(it);
  changed_.notify_all();
}

void Context::wake() {
  // An eventfd takes an eight-byte count. Nothing reads it back, so wakeFd_ stays readable from
  // now on; inShutdown_ must therefore be set before this call, or listen would spin.
  const std::uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

void Context::listen() {
  // Keeps the context alive for this loop and, through the copies captured below, for each setup
  // thread, which may outlast Stop.
  auto self = shared_from_this();
  for (;;) {
    {
      std::lock_guard l(mu_);
      if (inShutdown_) break;
    }
    pollfd p[2] = {{listener_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;  // EINTR
    if (p[1].revents) continue;          // woken by Stop
    auto fd = netio::AcceptTCP(listener_);
    if (!fd) {
      logger::Errorf("error accepting connection: %v", fd.error());
      // Waiting on wakeFd_ rather than sleeping lets Stop cut the pause short.
      pollfd w{wakeFd_, POLLIN, 0};  // a short pause, so that a lasting failure does not spin
      ::poll(&w, 1, static_cast<int>(kAcceptPause.count()));
      continue;
    }
    // Each handshake gets its own thread, so a slow peer does not hold up the next accept.
    std::thread([self, fd = *fd] { self->setup(fd); }).detach();
  }
  ::close(listener_);
  // Tells the destructor that the descriptor is closed; its number may be in use for something
  // else by then.
  listener_ = -1;
}

void Context::setup(int fd) {
  const std::string remote = netio::RemoteAddr(fd);
  logger::Debugf("accepted connection from %v", remote);
  {
    std::lock_guard l(mu_);
    if (inShutdown_) {
      ::close(fd);
      return;
    }
    // Registered under the lock that tested the flag, so Stop can find the socket and break off a
    // handshake in progress.
    pending_.insert(fd);
  }
  auto conn = tlsman::Conn::Server(fd, tlsConfig_);
  // A connection that could not be created is carried on as a failed handshake, so both cases
  // leave through the same branch below, after the socket has left pending_.
  errors::Result<> hs = conn ? (*conn)->Handshake(Clock::now() + HandshakeTimeout) : errors::Result<>(conn.error());
  {
    std::lock_guard l(mu_);
    // From here until trackConn the connection is in neither set. If Stop runs in that gap,
    // trackConn finds the flag set and refuses the reader.
    pending_.erase(fd);
    changed_.notify_all();
  }
  if (!hs) {
    logger::Errorf("error handshake: %v", hs.error());
    return;  // the connection closes with its owner
  }
  tlsman::Conn& c = **conn;
  if (!c.PeerCertificate()) {
    logger::Debugf("closed connection from %v", remote);
    return;
  }
  // After the chain verification: certificates issued by another are to be checked for
  // suspension (nothing more is done with them).
  for (X509* cert : c.VerifiedChain()) {
    // Equal issuer and subject names mark a self-issued certificate, such as a root, which is
    // skipped.
    if (X509_NAME_cmp(X509_get_issuer_name(cert), X509_get_subject_name(cert)) != 0) {
      logger::Tracef("check if cert is suspended %v", tlsman::CommonName(cert));
    }
  }
  for (X509* cert : c.PeerChain()) logger::Debugf("%v -> %v", remote, tlsman::CommonName(cert));
  // The reader gets a weak pointer because the context owns its readers through conns_; a strong
  // one would form a cycle that keeps both alive.
  auto reader = std::make_shared<RemoteReader>(weak_from_this(), std::move(*conn), idleTimeout_, maxReadBytes_);
  trackConn(reader);
}

errors::Result<std::vector<std::shared_ptr<sc::Reader>>> Context::ListReadersWithCard() {
  // One listing at a time, as the loop below fills in factoryID_ without another lock.
  std::lock_guard listing(lock_);
  std::vector<std::shared_ptr<RemoteReader>> readers;
  {
    // Copied so that mu_ is free during the card traffic: a failed exchange calls deleteConn,
    // which takes mu_ itself and would deadlock. The copies also keep dropped readers alive until
    // the loop is done.
    std::lock_guard l(mu_);
    readers.assign(conns_.begin(), conns_.end());
  }
  std::vector<std::shared_ptr<sc::Reader>> out;
  for (const auto& r : readers) {
    if (!r->IsCardPresent()) continue;
    auto card = r->Connect(1, 3);
    if (!card) {
      logger::Errorf("error when connecting card in reader %v : %v", r->Name(), card.error());
      continue;
    }
    logger::Debugf("card ATR: %v", (*card)->ATR());
    if (!r->IsCardPresent()) continue;  // the ATR exchange failed: the connection is gone
    // Read once per reader and kept for later listings. A card that answers but yields no id is
    // left out of this result; its connection stays tracked, so the next listing tries again.
    if (!r->factoryID_) {
      auto cplc = GetCPLC(**card, *r);
      auto id = cplc ? codec::NewFactoryID(*cplc) : errors::Result<codec::FactoryID>(cplc.error());
      if (!id) {
        logger::Warnf("error when reading factory id of card in reader %v : %v", r->Name(), id.error().Text());
        (void)(*card)->Disconnect();
        continue;
      }
      r->factoryID_ = *id;
    }
    out.push_back(r);
    (void)(*card)->Disconnect();
  }
  return out;
}

// ---- GetCPLC ----

errors::Result<std::vector<std::uint8_t>> GetCPLC(sc::Card& card, sc::Reader& reader) {
  auto send = [&](const sc::CommandAPDU& c) -> errors::Result<sc::ResponseAPDU> {
    logger::Tracef("<< %s", c);
    auto r = card.TransmitAPDU(c);
    if (!r) {
      logger::Errorf("failed to execute CPLC command: %v", r.error());
      return r;
    }
    logger::Tracef(">> %s", *r);
    return r;
  };
  auto resp = TRY(send(sc::Command2(0x80, 0xCA, 0x9F, 0x7F, 0x00)));
  if (resp.SW() == iso7816::SW_NO_ERROR) {
    auto data = resp.Data();
    // Strips the two tag bytes and one length byte: 9F 7F 2A followed by 42 bytes returns the 42
    // bytes. The size test guarantees the three bytes exist; data without the tag is returned
    // whole.
    if (data.size() > 2 && data[0] == 0x9F && data[1] == 0x7F) data = data.subspan(3);
    return std::vector<std::uint8_t>(data.begin(), data.end());
  }
  if (resp.SW() == iso7816::SW_INS_NOT_SUPPORTED) {
    resp = TRY(send(sc::Command1(0x00, 0xCA, 0x9F, 0x7F)));
    if (resp.SW() == iso7816::SW_NO_ERROR) return std::vector<std::uint8_t>(resp.Data().begin(), resp.Data().end());
  }
  return errors::Errorf("failed to read CPLC of card in reader '%v': %04X", reader.Name(), resp.SW());
}

// ---- Start / Stop ----

std::shared_ptr<Context> CurrentContext() {
  // The caller gets its own reference, so the context it holds outlives a later Stop.
  std::lock_guard l(current_mu);
  return current;
}

errors::Result<> Start(std::string_view dir, int port, std::chrono::nanoseconds idleTimeout, int readLimit) {
  if (idleTimeout < std::chrono::seconds(1)) return errors::Errorf("invalid idle timeout");
  std::lock_guard started(current_mu);
  if (current) return errors::Errorf("remote terminal service is already started");
  auto tm = tlsman::NewTLSManager(dir);
  if (!tm) {
    logger::Fatalf("failed to create tls manager: %v", tm.error());
    return tm.error();
  }
  auto pair = tm->GetServerX509KeyPair();
  if (!pair) {
    logger::Fatalf("failed to get server keypair: %v", pair.error());
    return pair.error();
  }
  auto root = tm->GetRootCertPEM();
  if (!root) {
    logger::Fatalf("failed to get root certificate: %v", root.error());
    return root.error();
  }
  auto config = tlsman::NewServerConfig(*pair, *root);
  if (!config) {
    logger::Fatalf("failed to make tls config: %v", config.error());
    return config.error();
  }
  auto ctx = std::shared_ptr<Context>(new Context());
  ctx->dir_ = std::string(dir);
  ctx->port_ = port;
  ctx->addr_ = std::string(":").append(std::to_string(port));
  ctx->idleTimeout_ = idleTimeout;
  ctx->maxReadBytes_ = readLimit;
  ctx->tlsConfig_ = std::move(*config);
  logger::Infof("Remote Terminal Service address: %v", ctx->addr_);
  logger::Infof("run command \"ngrok tcp %v\" on your pc", port);
  logger::Infof("run command \"quorvel admin fd connect --address $URL --key $KEY\" on remote pc");
  auto fd = netio::ListenTCP(ctx->addr_);
  if (!fd) {
    logger::Fatalf("error listen remote terminal service: %v", fd.error());
    return fd.error();
  }
  ctx->listener_ = *fd;
  const std::string bound = netio::LocalAddr(*fd);
  // With port 0 the system picks the port, so the real one is read back from the socket. The
  // search starts from the end because an IPv6 address has colons of its own: [::]:4711 gives
  // 4711.
  ctx->boundPort_ = std::stoi(bound.substr(bound.rfind(':') + 1));
  ctx->wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // On this return ctx is the last reference, and its destructor closes the listener opened above.
  if (ctx->wakeFd_ < 0) return errors::Errorf("eventfd: %v", std::strerror(errno));
  // Started last, since listen and the setup threads read the fields filled in above without a
  // lock.
  ctx->listenerTask_ = std::thread([c = ctx.get()] { c->listen(); });
  current = ctx;
  terminal::SetRemoteTerminalContext(ctx);
  return {};
}

void Stop() {
  std::shared_ptr<Context> ctx;
  {
    std::lock_guard l(current_mu);
    // Copied rather than held, so CurrentContext does not block during the wait. As current is
    // cleared only at the end, a Start in the meantime still reports that the service is running.
    ctx = current;
  }
  if (!ctx) return;
  {
    std::lock_guard l(ctx->mu_);
    ctx->inShutdown_ = true;
  }
  logger::Infof("shutting down...");
  ctx->wake();
  // After the join no new setup thread can begin; those already running are either in pending_ or
  // will meet the flag.
  if (ctx->listenerTask_.joinable()) ctx->listenerTask_.join();

  std::vector<std::shared_ptr<RemoteReader>> readers;
  {
    std::lock_guard l(ctx->mu_);
    readers.assign(ctx->conns_.begin(), ctx->conns_.end());
    // Shut down, not closed: the setup thread still uses the descriptor, sees its handshake fail
    // and removes it from pending_ itself.
    for (int fd : ctx->pending_) ::shutdown(fd, SHUT_RDWR);  // handshakes in progress fail at once
  }
  for (const auto& r : readers) {
    r->readerCon_.Close();
    // An idle connection is untracked here; one in the middle of an exchange fails it and
    // drops itself.
    std::unique_lock busy(r->mtx_, std::try_to_lock);
    if (busy.owns_lock()) {
      // Later calls on a reader someone still holds now fail in exchange before they touch the
      // closed stream.
      r->disconnected_ = true;
      busy.unlock();
      ctx->deleteConn(r.get());
    }
  }
  // Every change of the two sets is signalled on changed_: the wait ends as soon as both are
  // empty, and says how many connections are left every kTick until then.
  const auto giveUp = Clock::now() + StopTimeout;
  for (;;) {
    std::size_t n = 0;
    {
      std::unique_lock l(ctx->mu_);
      // Wakes at the earlier of the next tick and the final limit, so the last round does not
      // overrun StopTimeout by a full tick.
      ctx->changed_.wait_until(l, std::min(Clock::now() + kTick, giveUp),
                               [&] { return ctx->conns_.empty() && ctx->pending_.empty(); });
      n = ctx->conns_.size() + ctx->pending_.size();
    }
    logger::Infof("waiting on %v connections", n);
    if (n == 0) break;
    // Giving up is possible because leftover setup threads hold their own reference to the
    // context, and readers reach it only through a weak one.
    if (Clock::now() >= giveUp) {
      logger::Warnf("stopped waiting on %v connections", n);
      break;
    }
  }
  terminal::SetRemoteTerminalContext(nullptr);
  std::lock_guard l(current_mu);
  // Two Stop calls may overlap, and a new Start may follow the first to finish; the comparison
  // keeps the slower one from clearing the new context.
  if (current == ctx) current.reset();
}

}  // namespace quorvel::remote_terminal
