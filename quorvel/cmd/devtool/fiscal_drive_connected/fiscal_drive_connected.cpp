/*
 * Lends a smart card to network clients, one connection after another. Add registers the command,
 * Run listens and accepts, HandleConnected finds the first reader with a card and connects to it,
 * and Relay sends the card's ATR and then loops over command and answer. Serving is sequential on
 * one thread, so the next client is not handled until the current relay has ended. Failures within
 * a connection are logged and end that connection, not the server.
 */
#include "quorvel/cmd/devtool/fiscal_drive_connected/fiscal_drive_connected.h"

#include <poll.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/netio/net.h"
#include "quorvel/cmd/command/command.h"
#include "quorvel/cmd/devtool/options.h"
#include "quorvel/smartcard/relay/frame.h"
#include "quorvel/terminal/terminal.h"

namespace quorvel::cmd::devtool::fiscal_drive_connected {
namespace {

namespace logger = ::orvane::common::lib::logger;
namespace format = ::orvane::common::lib::format;
namespace codec = ::orvane::common::lib::codec;
namespace sc = ::orvane::common::lib::smartcard;
namespace netio = ::orvane::common::lib::netio;
namespace relay = ::quorvel::smartcard::relay;
using ::orvane::common::lib::netio::FdStream;

struct Options {
  std::string listen = "0.0.0.0:4388";
  int smartcardAPI = 0;
};

// A duration as "1.5ms", "250µs", "2.003s".
std::string DurationText(std::chrono::nanoseconds d) {
  const auto ns = d.count();
  // "%.3f" always yields a decimal point and three digits, so stripping zeros stops at the point
  // at the latest: "100.000" becomes "100." and then "100", keeping its own zeros.
  auto fixed = [](double v, const char* unit) {
    std::string s = format::Sprintf("%.3f", v);
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s + unit;
  };
  if (ns < 1'000) return std::to_string(ns) + "ns";
  if (ns < 1'000'000) return fixed(ns / 1e3, "µs");
  if (ns < 1'000'000'000) return fixed(ns / 1e6, "ms");
  return fixed(ns / 1e9, "s");
}

errors::Result<void> Run(const Options& o) {
  if (o.listen.empty()) return errors::Errorf("bad listen value");
  LogStartupLines();
  // Set once for the whole process, before the first connection is served.
  terminal::SmartCardAPI = o.smartcardAPI;
  if (!ValidSmartCardAPI(o.smartcardAPI)) logger::Fatalf("%s", kBadSmartCardAPI);
  auto listener = netio::ListenTCP(o.listen);
  if (!listener) {
    logger::Errorf("failed to tcp listen: %v", listener.error());
    return {};
  }
  logger::Warnf("the card of the first reader is lent to every client that connects, without authentication");
  logger::Infof("Server is listening on %v\n", netio::LocalAddr(*listener));
  // Runs without an exit of its own. HandleConnected closes the descriptor it is given, so nothing
  // is left to close here.
  for (;;) {
    auto fd = netio::AcceptTCP(*listener);
    if (!fd) {
      logger::Errorf("failed to accept: %v", fd.error());
      ::poll(nullptr, 0, 100);  // a short pause, so that a lasting failure does not spin
      continue;
    }
    HandleConnected(*fd);
  }
}

}  // namespace

void Add(CLI::App* devtool) {
  // The options registered below refer to fields of this object, and Add returns before parsing
  // starts. The copy of the pointer in the run callback keeps them alive until then.
  auto o = std::make_shared<Options>();
  CLI::App* app = command::Add(devtool, "fiscal-drive-connected", "Run Fiscal Drive Connected Server", {"fdc"});
  app->group("");  // hidden
  command::AcceptAnyArguments(app);
  app->add_option("-l,--listen", o->listen, "TCP-address to listen on")->capture_default_str();
  AddSmartCardAPI(app, &o->smartcardAPI);
  command::SetRun(app, [o]() { return Run(*o); });
}

// Takes over fd. No failure returns early; each is logged and falls through, so the context is
// released if it was established and the connection is closed on every branch.
void HandleConnected(int fd) {
  const std::string remote = netio::RemoteAddr(fd);
  logger::Infof("connected %v", remote);
  auto ctx = terminal::EstablishContext();
  if (!ctx) {
    logger::Errorf("failed to establish context: %v", ctx.error());
  } else {
    auto readers = ctx->ListReadersWithCard();
    if (!readers) {
      logger::Errorf("failed to list readers: %v", readers.error());
    } else if (readers->empty()) {
      logger::Warnf("no readers found");
    } else {
      // Further readers are ignored, even when this one fails to connect.
      sc::Reader& reader = *readers->front();
      logger::Infof("connecting reader: %v", reader.Name());
      auto card = reader.Connect(1, 3);
      if (!card) {
        logger::Errorf("failed to connect card: %v", card.error());
      } else if (auto r = Relay(fd, **card); !r) {
        logger::Errorf("failed to execute callback function: %v", r.error());
      }
    }
    // Comes after the card branch on purpose: Relay has disconnected the card by the time it
    // returns, so the context is released last.
    if (auto rel = ctx->Release(); !rel) logger::Errorf("failed to release context: %v", rel.error());
  }
  ::close(fd);
  logger::Infof("disconnected %v", remote);
}

errors::Result<> Relay(int fd, sc::Card& card) {
  // Disconnects the card at whichever return ends the relay. The result is dropped, since a
  // destructor has no caller to report it to.
  struct Disconnect {
    sc::Card& c;
    ~Disconnect() { (void)c.Disconnect(); }
  } disconnect{card};
  FdStream stream(fd);
  stream.SetWriteDeadline(FdStream::Clock::now() + RelayWriteTimeout);
  // The ATR goes out before any command is read, so a client has to take one frame before it sends
  // its first.
  if (auto w = relay::Write(stream, card.ATR()); !w) {
    logger::Errorf("failed to write to conn: %v", w.error());
    return w.error();
  }
  for (;;) {
    // The deadline is a point in time, not a span, so it is renewed for each command; set once, it
    // would end a busy relay ten minutes after the start.
    stream.SetReadDeadline(FdStream::Clock::now() + RelayIdleTimeout);
    auto frame = relay::Read(stream);
    if (!frame) {
      if (errors::Is(frame.error(), codec::ErrEOF)) return {};  // the client closed between commands
      logger::Errorf("failed to read from conn: %v", frame.error());
      return frame.error();
    }
    const sc::CommandAPDU command(std::move(*frame));
    logger::Infof("<< %v", command);
    const auto start = std::chrono::steady_clock::now();
    auto answer = card.TransmitAPDU(command);
    // Covers the card exchange alone, without the time spent waiting for the client or writing to
    // it.
    const auto took = std::chrono::steady_clock::now() - start;
    if (!answer) {
      logger::Errorf("failed to transmit apdu: %v", answer.error());
      return answer.error();
    }
    // The last two bytes of a card answer are its status word, so a 10-byte answer is logged as
    // 8+2. Answers of two bytes or fewer count as no data, which also keeps the subtraction from
    // wrapping.
    const std::size_t data = answer->size() > 2 ? answer->size() - 2 : 0;
    logger::Infof(">> %v (%3v+2 %s)", *answer, data, DurationText(took));
    // Needs renewing as well: waiting for a command may take up to ten minutes, far past the
    // one-minute deadline of the previous write.
    stream.SetWriteDeadline(FdStream::Clock::now() + RelayWriteTimeout);
    if (auto w = relay::Write(stream, *answer); !w) {
      logger::Errorf("failed to write to conn: %v", w.error());
      return w.error();
    }
  }
}

}  // namespace quorvel::cmd::devtool::fiscal_drive_connected
