/*
 * Lends local smart cards to a remote registry over TLS. RunConnect checks the options, decrypts
 * the key file into a client configuration and walks the cards; for each card it dials the
 * registry, completes the handshake and runs Serve until the link ends. The registry sends the
 * requests here, although this side opened the connection. Setup errors end the process, while a
 * failure with one card is just logged.
 */
#include <openssl/crypto.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/netio/net.h"
#include "orvane/registrator/cardclient/cardclient.h"
#include "quorvel/cmd/admin/fiscal_drive/fiscal_drive.h"
#include "quorvel/cmd/admin/tls/prompt.h"
#include "quorvel/cmd/devtool/options.h"
#include "quorvel/terminal/terminal.h"
#include "quorvel/tlsmanager/akey.h"

namespace quorvel::cmd::admin::fiscal_drive {
namespace {

namespace logger = ::orvane::common::lib::logger;
namespace codec = ::orvane::common::lib::codec;
namespace sc = ::orvane::common::lib::smartcard;
namespace tlsman = ::orvane::common::lib::tlsman;
namespace netio = ::orvane::common::lib::netio;
namespace cardclient = ::orvane::registrator::cardclient;
using Clock = tlsman::Conn::Clock;

constexpr auto kDialTimeout = std::chrono::seconds(30);      // TCP connect and TLS handshake
constexpr auto kWriteTimeout = std::chrono::seconds(60);     // one response
constexpr auto kKeepAlive = std::chrono::seconds(30);        // a vanished server is noticed

// Cleansing must come before clear(), which resets the length and would leave nothing to
// overwrite. OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is
// not read again.
void Wipe(std::string& s) {
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// Ends the tool with a fatal line: the message and, when given, the error's text.
[[noreturn]] void Fatal(std::string_view message, const errors::Error& err = errors::Error()) {
  logger::Fatalf("%s%s", message, err.IsNil() ? std::string() : err.Text());
  std::exit(1);  // reached only when the logger's exit was replaced
}

// The access-key password (see the header): never logged.
std::string KeyPassword(const ConnectOptions& o) {
  // HasPassword separates an explicitly empty password, which is used as given, from none at all,
  // which leads to the prompt or the file name.
  if (o.HasPassword) return o.Password;
  if (::isatty(STDIN_FILENO)) {
    std::string entered = tls::ReadPassword("Enter key file password (empty for the key file's name): ");
    if (!entered.empty()) return entered;
  }
  logger::Warnf("the key file's name is used as its password; give --password to use another");
  return BaseName(o.Key);
}

void ConnectRemoteCard(const std::string& address, const std::string& host, const tlsman::Config& config,
                       sc::Card& card, const codec::FactoryID& id) {
  logger::Debugf("connecting %v", address);
  auto fd = netio::DialTCP(address, kDialTimeout, kKeepAlive);
  if (!fd) {
    logger::Warnf("failed to connect card: %v", fd.error());
    return;
  }
  auto conn = tlsman::Conn::Client(*fd, config, host);
  if (!conn) {
    logger::Warnf("failed to connect card: %v", conn.error());
    return;
  }
  tlsman::Conn& c = **conn;
  // The handshake gets a fresh 30 seconds after the dial, so one card can take about 60 seconds
  // before it is served.
  if (auto hs = c.Handshake(Clock::now() + kDialTimeout); !hs) {
    logger::Warnf("failed to connect card: %v", hs.error());
    return;
  }
  if (!c.HandshakeComplete()) {
    logger::Warnf("failed to make handshake: %v", errors::Errorf("handshake not complete"));
    return;
  }
  for (X509* cert : c.PeerChain()) logger::Infof("%v", tlsman::SubjectText(cert));
  logger::Debugf("client: handshake: %v", c.HandshakeComplete());
  logger::Debugf("client: mutual: %v", c.Mutual());
  logger::Debugf("providing card to %v", address);
  Client client(card, c, id);
  if (auto served = client.Serve(); !served) logger::Warnf("error serving card: %v", served.error());
}

errors::Result<std::vector<std::uint8_t>> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::Errorf("open %v: %v", path, std::strerror(errno));
  std::vector<std::uint8_t> out;
  std::uint8_t buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close() may overwrite it.
      const int err = errno;
      ::close(fd);
      return errors::Errorf("read %v: %v", path, std::strerror(err));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

// Matches exactly the four bytes 80 CA 9F 7F or 00 CA 9F 7F. The same command with a fifth byte
// does not match and goes to the card.
bool IsCPLCWithoutLe(const std::vector<std::uint8_t>& c) {
  return c.size() == 4 && (c[0] == 0x80 || c[0] == 0x00) && c[1] == 0xCA && c[2] == 0x9F && c[3] == 0x7F;
}

}  // namespace

// Answers one request at a time, in order. A card error travels back as a message and the loop
// goes on; a decode or encode error ends the session, and end of stream counts as success.
errors::Result<> Client::Serve() {
  cardclient::RecordDecoder dec(conn_);
  cardclient::RecordEncoder enc(conn_);
  for (;;) {
    // Waiting for the next request has no limit, since the registry may stay idle for long.
    conn_.SetReadDeadline(Clock::time_point::max());
    auto req = dec.DecodeRequest();
    if (!req) {
      if (errors::Is(req.error(), codec::ErrEOF)) return {};
      return req.error();
    }
    cardclient::CardResponse resp;
    if (req->ATR) {
      resp.Response = card_.ATR();
    } else if (IsCPLCWithoutLe(req->Command)) {
      // The answer is built from the factory ID without asking the card; 90 00 is the status a
      // card appends on success.
      const auto id = factoryID_.Bytes();
      resp.Response.assign(id.begin(), id.end());
      resp.Response.push_back(0x90);
      resp.Response.push_back(0x00);
    } else {
      auto answer = card_.Transmit(req->Command);
      if (answer) {
        resp.Response = std::move(*answer);
      } else {
        resp.ErrorMessage = cardclient::LimitErrorMessage(answer.error().Text());
      }
    }
    // The size includes the two status bytes. An oversized answer is dropped whole and replaced by
    // an error, so the registry never gets a truncated one.
    if (resp.Response.size() > cardclient::kMaxResponse) {
      resp.Response.clear();
      resp.ErrorMessage = "card answer too long for the link";
    }
    conn_.SetWriteDeadline(Clock::now() + kWriteTimeout);
    TRY(enc.Encode(resp));
  }
}

void RunConnect(ConnectOptions o) {
  if (o.Address.empty()) Fatal("remote registry address required");
  if (o.Address.rfind("tcp://", 0) == 0) o.Address.erase(0, 6);
  if (o.Key.empty()) Fatal("key file path required");
  devtool::ApplyLogLevel(o.LogLevel);

  auto read = ReadFile(o.Key);
  if (!read) Fatal("failed to read fkey file: ", read.error());
  std::vector<std::uint8_t> file = std::move(*read);

  std::string password = KeyPassword(o);
  Wipe(o.Password);
  auto blocks = ::quorvel::tlsmanager::AKeyDecrypt(password, file);
  // Password and file bytes are wiped before the result is checked, because Fatal exits without
  // running the destructors of locals.
  Wipe(password);
  OPENSSL_cleanse(file.data(), file.size());
  if (!blocks) Fatal("failed to open fkey file: ", blocks.error());
  auto config = tlsman::NewClientConfig(blocks->ClientCert, blocks->ClientKey, blocks->CACert);
  Wipe(blocks->ClientKey);
  if (!config) Fatal("failed to make tls certificate: ", config.error());

  std::string host, port;
  netio::SplitHostPort(o.Address, host, port);

  terminal::SmartCardAPI = o.SmartCardAPI;
  if (!devtool::ValidSmartCardAPI(o.SmartCardAPI)) Fatal(devtool::kBadSmartCardAPI);

  // The callback reports success even when a connection failed, so that failure is not passed to
  // Each as an error.
  auto each = terminal::Each([&](sc::Reader&, sc::Card& card, const codec::FactoryID& id) -> errors::Result<> {
    ConnectRemoteCard(o.Address, host, *config, card, id);
    return {};
  });
  if (!each) Fatal("failed to list smartcards: ", each.error());
}

}  // namespace quorvel::cmd::admin::fiscal_drive
