/*
 * Tests the emulator at three levels: option checks by direct call, a server run on a thread
 * inside the test, and the executable run as a child process. Served and Process own what they
 * start and stop it in their destructors, so a test's scopes decide when a connection or a server
 * ends. Raw speaks the relay framing by hand, while the card and applet clients go through the
 * terminal layer. The server handles one connection at a time, so a test lets go of its first
 * client before it expects service for the next.
 */
#include "quorvel/cmd/devtool/fiscal_drive_emulator/fiscal_drive_emulator.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "orvane/common/lib/codec/fiscal_sign.h"
#include "orvane/common/lib/codec/public_key.h"
#include "orvane/common/lib/crypter/crypter0300/uzdst_verifier.h"
#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/netio/net.h"
#include "orvane/common/lib/receipt/receipt20/receipt_codec.h"
#include "orvane/common/lib/testenv/paths.h"
#include "orvane/common/lib/shortreceipt/shortreceipt0400/short_receipt_file.h"
#include "orvane/common/lib/tlv/tlv.h"
#include "orvane/common/lib/zreport/zreport0400/zreport_file.h"
#include "orvane/fiscal-drive-emulator/applet/applet0400/emulated_drive_test.h"
#include "quorvel/smartcard/relay/frame.h"
#include "quorvel/terminal/relay_client.h"
#include "quorvel/terminal/terminal.h"

namespace quorvel::cmd::devtool::fiscal_drive_emulator {
namespace {

namespace emu = ::orvane::fiscal_drive_emulator;
namespace t = ::orvane::fiscal_drive_emulator::applet::applet0400::testing;
namespace client = ::orvane::common::lib::applet::applet0400;
namespace codec = ::orvane::common::lib::codec;
namespace bcd = ::orvane::common::lib::bcd;
namespace tlv = ::orvane::common::lib::tlv;
namespace netio = ::orvane::common::lib::netio;
namespace logger = ::orvane::common::lib::logger;
namespace format = ::orvane::common::lib::format;
namespace relay = ::quorvel::smartcard::relay;
namespace r20 = ::orvane::common::lib::receipt::receipt20;
namespace sr = ::orvane::common::lib::shortreceipt::shortreceipt0400;
namespace zr = ::orvane::common::lib::zreport::zreport0400;
namespace gost = ::orvane::common::lib::crypto::uzdst::signature::uzdst10922009a2;
namespace testkeys = ::orvane::common::lib::testkeys;
using ::orvane::common::lib::netio::FdStream;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr std::uint16_t OK = 0x9000;

// ---- options ----

TEST(FiscalDriveEmulatorOptions, Validation) {
  // Both sizes are tested at the ends of their ranges and just outside. Two rows hold more than
  // one bad value and show which test wins: an empty address before sizes 0 and 0, and nvm-size 33
  // before ram-size 1.
  struct Case {
    std::string listen;
    unsigned nvm, ram;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"0.0.0.0:4387", 2, 4, nullptr},  {"x", 1, 2, nullptr},   {"x", 32, 8, nullptr},
      {"", 2, 4, "bad listen value"},   {"", 0, 0, "bad listen value"},
      {"x", 0, 4, "nvm-size value must be between 1-32"},       {"x", 33, 1, "nvm-size value must be between 1-32"},
      {"x", 2, 1, "ram-size value must be between 2-8"},        {"x", 2, 9, "ram-size value must be between 2-8"},
  };
  for (const Case& c : cases) {
    Options o;
    o.Listen = c.listen, o.NVMSize = c.nvm, o.RAMSize = c.ram;
    auto v = Validate(o);
    if (c.error == nullptr) {
      EXPECT_TRUE(v.has_value()) << c.listen << " " << c.nvm << " " << c.ram;
    } else {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().Text(), c.error);
    }
  }
}

// ---- in-process server ----

// A client's raw connection: the framing by hand.
struct Raw {
  // The deadline is a fixed point in time, not a limit per read: all exchanges must fit in the
  // five seconds unless a test calls Deadline again. fd is declared before stream, because stream
  // is built from it.
  explicit Raw(const std::string& address) : fd(*netio::DialTCP(address, 5s)), stream(fd) { Deadline(5s); }
  ~Raw() { ::close(fd); }
  void Deadline(std::chrono::milliseconds d) { stream.SetDeadline(FdStream::Clock::now() + d); }
  errors::Result<Bytes> Read() { return relay::Read(stream); }
  // A failed write or read marks the test failed, and a failed read yields empty bytes, since a
  // function with a return value cannot use ASSERT.
  Bytes Exchange(const Bytes& command) {
    EXPECT_TRUE(relay::Write(stream, command).has_value());
    auto a = Read();
    EXPECT_TRUE(a.has_value());
    return a ? *a : Bytes{};
  }
  int fd;
  FdStream stream;
};

// The emulator served on a task of the test, on a free loopback port.
class Served {
 public:
  // Without a device of its own the test gets an emulator with 32 kB of NVM and no response delay.
  // The options are copied into the thread, as the parameter may be gone by the time it runs.
  explicit Served(RelayOptions relayOptions = Idle(5s), std::unique_ptr<device::Device> dev = nullptr) {
    Options o;
    o.NVMSize = 32;
    o.DelayResponse = 0ns;
    dev_ = dev ? std::move(dev) : *NewEmulator(o);
    server_ = *Server::Listen("127.0.0.1:0");
    task_ = std::thread([this, relayOptions] { server_->Serve(*dev_, relayOptions); });
  }
  ~Served() {
    // Stop comes first so that Serve returns and join can end; the thread uses both dev_ and
    // server_, which are destroyed after this body.
    server_->Stop();
    task_.join();
  }
  static RelayOptions Idle(std::chrono::milliseconds idle) {
    RelayOptions r;
    r.IdleTimeout = idle;
    return r;
  }
  const std::string& Address() const { return server_->Address(); }
  // A card of the terminal layer's relay client, with the applet selected.
  std::shared_ptr<quorvel::terminal::sc::Card> Card() {
    auto card = *quorvel::terminal::RemoteReader(Address()).Connect(1, 3);
    EXPECT_EQ(t::SWOf(*card->Transmit(t::SelectCommand())), OK);
    return card;
  }

 private:
  std::unique_ptr<device::Device> dev_;
  std::unique_ptr<Server> server_;
  std::thread task_;
};

TEST(FiscalDriveEmulatorRelay, FramingZeroFrameAndReconnect) {
  Served s;
  {
    Raw c(s.Address());
    // 0x14 is 20, the length byte of the ATR frame, read apart from the 20 bytes it announces.
    std::uint8_t first = 0;
    ASSERT_EQ(codec::ReadFull(c.stream, std::span<std::uint8_t>(&first, 1)).first, 1u);
    EXPECT_EQ(first, 0x14);
    Bytes atr(20);
    ASSERT_EQ(codec::ReadFull(c.stream, atr).first, 20u);
    EXPECT_EQ(atr, Bytes(device::kATR.begin(), device::kATR.end()));
    EXPECT_EQ(c.Exchange({}), (Bytes{0x6F, 0x00}));  // an empty command; the connection stays
    // The same command is refused with 69 85 until the applet is selected, then answers 04 01.
    EXPECT_EQ(c.Exchange(t::Cmd(0x00, 0x00, 0x00, {}, false)), (Bytes{0x69, 0x85}));
    EXPECT_EQ(c.Exchange(t::SelectCommand()), (Bytes{0x90, 0x00}));
    EXPECT_EQ(c.Exchange(t::Cmd(0x00, 0x00, 0x00, {}, false)), (Bytes{0x04, 0x01, 0x90, 0x00}));
  }
  // A new connection finds the applet deselected.
  Raw c(s.Address());
  ASSERT_TRUE(c.Read().has_value());
  EXPECT_EQ(c.Exchange(t::Cmd(0x00, 0x00, 0x00, {}, false)), (Bytes{0x69, 0x85}));
}

// One connection at a time; the fiscal memory lasts from one connection to the next.
TEST(FiscalDriveEmulatorRelay, ConnectionsOneAfterAnother) {
  Served s;
  const Bytes key = t::OperatorSharedKey();
  // Holding this card keeps the server busy, which the waiting client below depends on.
  auto card = s.Card();
  client::AppletImpl drive(*card);
  auto info = drive.GetInfo(Bytes{3, 4});
  ASSERT_TRUE(info.has_value());
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // A fresh drive refuses to open a Z-report until it has accepted a sync, and the sync is made
  // from the challenge and terminal ID that GetInfo returns.
  ASSERT_TRUE(drive.Sync(*codec::MakeServerSyncState0400(key, *info->TerminalID, info->SyncChallenge, true, false,
                                                          false, true, false, false, false, now))
                  .has_value());
  ASSERT_TRUE(drive.OpenZReport(now + 1s).has_value());
  const t::Block b{.time = now + 2s, .cash = 100};
  ASSERT_TRUE(drive.RegisterReceipt(b.Bytes_()).Record.has_value());

  Raw waiting(s.Address());  // accepted by the kernel, not served yet
  waiting.Deadline(300ms);
  // The ATR would come first if the connection were served, so a timeout shows that it is still
  // queued.
  auto early = waiting.Read();
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().Text(), "read: i/o timeout");
  ASSERT_TRUE(card->Disconnect().has_value());

  // The 300 ms deadline has passed, so the stream needs a new one before it can be read again.
  waiting.Deadline(5s);
  ASSERT_TRUE(waiting.Read().has_value());  // the ATR, now that the first has gone
  EXPECT_EQ(waiting.Exchange(t::SelectCommand()), (Bytes{0x90, 0x00}));
  auto fm = waiting.Exchange(t::Cmd(0x00, 0x02, 0x00, {0x02}));
  // 0A is 10, the bytes inside A1: tag 02, length 08 and the eight bytes of receipt number 1,
  // which the first connection registered.
  EXPECT_EQ(fm, t::Cat({{0xA1, 0x0A, 0x02, 0x08}, t::Number(1), {0x90, 0x00}}));
}

TEST(FiscalDriveEmulatorRelay, SilentClientIsDisconnected) {
  Served s(Served::Idle(200ms));
  Raw silent(s.Address());
  ASSERT_TRUE(silent.Read().has_value());
  // The client would wait five seconds, so an EOF after the server's 200 ms limit comes from the
  // server closing and not from the client's own deadline.
  auto end = silent.Read();  // the server gives up waiting for a command
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(errors::Is(end.error(), codec::ErrEOF));
  Raw next(s.Address());
  ASSERT_TRUE(next.Read().has_value());
  EXPECT_EQ(next.Exchange(t::SelectCommand()), (Bytes{0x90, 0x00}));
}

// With the failure emulation on, the registration is carried out but its answer never comes.
TEST(FiscalDriveEmulatorRelay, EmulatedFailureDropsTheAnswer) {
  RelayOptions r = Served::Idle(5s);
  // The test needs the answer to be dropped every time, hence a chance above 100 percent.
  r.FailChance = 101;
  Served s(r);
  const Bytes key = t::OperatorSharedKey();
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  {
    // The braces release the first card, and with it the connection, before the second one asks to
    // be served.
    auto card = s.Card();
    client::AppletImpl drive(*card);
    auto info = drive.GetInfo(Bytes{3, 4});
    ASSERT_TRUE(info.has_value());
    ASSERT_TRUE(drive.Sync(*codec::MakeServerSyncState0400(key, *info->TerminalID, info->SyncChallenge, true, false,
                                                            false, true, false, false, false, now))
                    .has_value());
    ASSERT_TRUE(drive.OpenZReport(now + 1s).has_value());
    auto reg = drive.RegisterReceipt(t::Block{.time = now + 2s, .cash = 100}.Bytes_());
    ASSERT_FALSE(reg.Record.has_value());
    EXPECT_TRUE(errors::Is(reg.Record.error(), quorvel::terminal::ErrUnresponsiveCard));
  }
  auto card = s.Card();
  client::AppletImpl drive(*card);
  auto fm = drive.GetFiscalMemoryInfo(Bytes{2});
  ASSERT_TRUE(fm.has_value());
  // Sequence 1 shows that the registration took effect although the client saw an unresponsive
  // card.
  EXPECT_EQ(fm->ReceiptSeq, 1u);
}

// An answer longer than one frame can carry becomes 6F 00.
TEST(FiscalDriveEmulatorRelay, OversizeAnswerIs6F00) {
  class Big : public emu::applet::Applet {
   public:
    void Select() override {}
    void Deselect() override {}
    void Process(emu::javacard::framework::APDU& apdu) override {
      // Buffer byte 1 is the instruction and A4 is SELECT, which gets a bare 90 00; any other
      // command is answered with byte 2 plus 200 data bytes.
      if (apdu.GetBuffer()[1] == 0xA4) return;
      apdu.SetOutgoingAndSend(0, static_cast<std::int16_t>(apdu.GetBuffer()[2] + 200));
    }
  };
  auto dev = device::NewDevice(4096, 2048, 0ns);
  ASSERT_TRUE(dev->Install(std::string(kAppletAID), std::make_unique<Big>(), {}).has_value());
  Served s(Served::Idle(5s), std::move(dev));
  Raw c(s.Address());
  ASSERT_TRUE(c.Read().has_value());
  EXPECT_EQ(c.Exchange(t::SelectCommand()), (Bytes{0x90, 0x00}));
  EXPECT_EQ(c.Exchange({0x00, 0x01, 53, 0x00}).size(), 255u);  // 253 data bytes and 90 00 fit
  // 54 gives 254 data bytes, and the status word makes 256, one more than a length byte can state.
  EXPECT_EQ(c.Exchange({0x00, 0x01, 54, 0x00}), (Bytes{0x6F, 0x00}));
  EXPECT_EQ(c.Exchange({0x00, 0x01, 0, 0x00}).size(), 202u);  // the connection goes on
}

// The POS key of a POS lock, the authentication bytes (X-POS-Auth) of a POS authentication and
// the cipher key of the registration and receipt-info answers never reach the log; the lines
// still name the command and the lengths.
TEST(FiscalDriveEmulatorRelay, SecretsNotLogged) {
  // The serving thread and the test thread can both log, so appending is locked. The text is read
  // without the lock only after Served has been destroyed and its thread joined.
  struct Capture : logger::Writer {
    bool Write(std::string_view data) override {
      std::lock_guard<std::mutex> l(mu);
      text += data;
      return true;
    }
    std::mutex mu;
    std::string text;
  };
  auto capture = std::make_shared<Capture>();
  auto previous = logger::Log().Out();
  logger::Log().SetOutput(capture);
  Bytes cipherKey;
  {
    Served s;
    auto card = s.Card();
    client::AppletImpl drive(*card);
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    auto info = drive.GetInfo(Bytes{3, 4});
    ASSERT_TRUE(info.has_value());
    ASSERT_TRUE(drive.Sync(*codec::MakeServerSyncState0400(t::OperatorSharedKey(), *info->TerminalID,
                                                            info->SyncChallenge, true, false, false, true, false,
                                                            false, false, now))
                    .has_value());
    ASSERT_TRUE(drive.OpenZReport(now + 1s).has_value());
    auto reg = drive.RegisterReceipt(t::Block{.time = now + 2s, .cash = 100}.Bytes_());
    ASSERT_TRUE(reg.Record.has_value());
    cipherKey = reg.Record->CipherKey;
    ASSERT_EQ(cipherKey.size(), 32u);
    auto receipt = drive.GetReceiptInfo(0, Bytes{0x0C});
    ASSERT_TRUE(receipt.has_value());
    EXPECT_EQ(receipt->CipherKey, cipherKey);
    const Bytes key(32, 0xC3);
    // The lock command carries the key and its SHA-256, 64 bytes in all: 40 in hex, and 128
    // asterisks in the log at two per byte.
    EXPECT_EQ(t::SWOf(*card->Transmit(t::Cmd(0x0C, 0x00, 0x00, t::Cat({key, t::Sha256(key)})))), OK);
    (void)card->Transmit(t::Cmd(0x0C, 0x02, 0x00, Bytes(32, 0xA7)));  // refused or not, never shown
  }
  logger::Log().SetOutput(previous);
  const std::string& log = capture->text;
  EXPECT_NE(log.find("<< 00 0C 00 00 40 " + std::string(128, '*')), std::string::npos) << log;
  EXPECT_NE(log.find("<< 00 0C 02 00 20 " + std::string(64, '*')), std::string::npos) << log;
  EXPECT_EQ(log.find("C3C3C3C3"), std::string::npos);
  EXPECT_EQ(log.find("A7A7A7A7"), std::string::npos);
  // Both answers carrying the key: "0C20" and zero bytes in place of the key.
  const std::string masked = "0C20" + std::string(64, '0');
  const auto first = log.find(masked);
  ASSERT_NE(first, std::string::npos) << log;
  // Searching from first + 1 finds a second occurrence: one for the registration and one for the
  // receipt info.
  EXPECT_NE(log.find(masked, first + 1), std::string::npos) << log;
  // The first 16 hex digits are the key's first eight bytes, enough to reveal a copy of the real
  // value.
  EXPECT_EQ(log.find(format::Sprintf("%X", cipherKey).substr(0, 16)), std::string::npos) << log;
  EXPECT_NE(log.find("<< 00 17 00 00 "), std::string::npos);
  EXPECT_NE(log.find(">> 9000 (  0+2 "), std::string::npos);
  EXPECT_NE(log.find("connected 127.0.0.1:"), std::string::npos);
  EXPECT_NE(log.find("disconnected 127.0.0.1:"), std::string::npos);
}

// ---- the executable ----

// The emulator command run as its own process; standard error is collected as it comes.
class Process {
 public:
  explicit Process(std::vector<std::string> args) {
    int err[2];
    // Both pipe ends close on exec, while the copy that dup2 makes as descriptor 2 stays open.
    // With the parent's write end closed too, the reader sees the end of the stream when the child
    // and its copy are gone.
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(err[1], 2);
      std::vector<char*> argv{const_cast<char*>(ORV_QUORVEL_BIN)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(ORV_QUORVEL_BIN, argv.data());
      ::_exit(127);
    }
    ::close(err[1]);
    // The thread keeps the pipe drained, so a child that logs a lot does not block on a full pipe.
    // It reads without the lock and takes it only to store, and sets closed_ at the end so that
    // After stops waiting.
    reader_ = std::thread([this, fd = err[0]] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        std::lock_guard<std::mutex> l(mu_);
        if (n <= 0) {
          closed_ = true;
          cv_.notify_all();
          break;
        }
        text_.append(buf, static_cast<std::size_t>(n));
        cv_.notify_all();
      }
      ::close(fd);
    });
  }
  ~Process() {
    // Once the child has been reaped its pid may belong to another process, so the signal is sent
    // only before that.
    if (!exited_) ::kill(pid_, SIGTERM);
    Wait();
  }
  void Signal(int sig) { ::kill(pid_, sig); }

  // The text that follows `marker` on its line, once written (empty when the output ended).
  std::string After(const std::string& marker) {
    std::unique_lock<std::mutex> l(mu_);
    // Gives up after 30 s, and the result is then an empty string as well if the marker is still
    // not there.
    cv_.wait_for(l, 30s, [&] { return closed_ || text_.find(marker) != std::string::npos; });
    const auto at = text_.find(marker);
    if (at == std::string::npos) return "";
    const auto from = at + marker.size();
    return text_.substr(from, text_.find_first_of("\"\n", from) - from);
  }
  // The exit status, once the process has ended.
  int Wait() {
    // waitpid can collect a child once, so the status is kept for later calls. Joining the reader
    // afterwards means Text() then holds the complete output.
    if (!exited_) {
      int st = 0;
      ::waitpid(pid_, &st, 0);
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      exited_ = true;
    }
    if (reader_.joinable()) reader_.join();
    return status_;
  }
  std::string Text() {
    std::lock_guard<std::mutex> l(mu_);
    return text_;
  }

 private:
  pid_t pid_ = -1;
  // Assigned in the constructor's body, when the mutex and the text it uses already exist; Wait
  // joins it before they are destroyed.
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  bool closed_ = false, exited_ = false;
  int status_ = -1;
};

// The command and answer lines are batched, but none is lost: they come out in order within
// the interval while the emulator runs, and at once when it is told to end.
TEST(FiscalDriveEmulatorCommand, APDULinesComeOutInOrderAndOnTermination) {
  // 0 stands for no signal: that round waits for the batch interval to bring the lines out, while
  // the others wait for the process to end.
  for (int sig : {0, SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Process p({"devtool", "fde", "-l", "127.0.0.1:0", "-d", "0"});
    const std::string address = p.After("Server is listening on ");
    ASSERT_NE(address, "") << p.Text();
    {
      auto card = *quorvel::terminal::RemoteReader(address).Connect(1, 3);
      for (int i = 0; i < 3; ++i) ASSERT_EQ(t::SWOf(*card->Transmit(t::SelectCommand())), OK);
    }
    if (sig == 0) {
      EXPECT_NE(p.After("disconnected 127.0.0.1:"), "") << p.Text();
    } else {
      p.Signal(sig);
      p.Wait();
    }
    const std::string text = p.Text();
    // Each search goes on from the last hit, so the three commands and their three answers must be
    // found in turn, each answer after its command.
    std::size_t at = text.find("connected 127.0.0.1:");
    for (int i = 0; i < 3; ++i) {
      at = text.find("<< 00 A4 04 00", at);
      ASSERT_NE(at, std::string::npos) << text;
      at = text.find(">> 9000", at);
      ASSERT_NE(at, std::string::npos) << text;
    }
  }
}

TEST(FiscalDriveEmulatorCommand, OptionErrorsAndListenFailureExit1) {
  // 256 fails the parser's 0-255 check before Validate sees it, so that row looks just for the
  // option's name.
  struct Case {
    std::vector<std::string> args;
    const char* text;
  } cases[] = {
      {{"-n", "0"}, "nvm-size value must be between 1-32"},
      {{"-n", "33"}, "nvm-size value must be between 1-32"},
      {{"-r", "1"}, "ram-size value must be between 2-8"},
      {{"-r", "9"}, "ram-size value must be between 2-8"},
      {{"-l", ""}, "bad listen value"},
      {{"-n", "256"}, "nvm-size"},
      {{"-d", "soon"}, "time: invalid duration"},
      {{"--no-such-option"}, "no-such-option"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"devtool", "fiscal-drive-emulator"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Process p(args);
    EXPECT_EQ(p.Wait(), 1) << c.args[0];
    EXPECT_NE(p.Text().find(c.text), std::string::npos) << p.Text();
  }
  // A port that is taken: logged, exit status 1.
  const int taken = *netio::ListenTCP("127.0.0.1:0");
  Process p({"dev", "fde", "-l", netio::LocalAddr(taken), "extra", "arguments"});
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_NE(p.Text().find("failed to tcp listen: listen tcp 127.0.0.1:"), std::string::npos) << p.Text();
  ::close(taken);
  // The smallest NVM is accepted.
  Process small({"dev", "fde", "-l", "127.0.0.1:0", "-n", "1", "-r", "2"});
  EXPECT_NE(small.After("Server is listening on "), "");
  EXPECT_NE(small.After("Available NVM: "), "");
  EXPECT_EQ(small.After("Available NVM: "), "1024 Bytes");
}

// Our applet client and card relay client drive the real emulator over loopback: information,
// an unlocking sync, a Z-report, a format-20 receipt, and its receipt and Z-report files read
// back with the operator's decoders.
TEST(FiscalDriveEmulatorCommand, EndToEndOverLoopback) {
  Process p({"devtool", "fde", "-l", "127.0.0.1:0", "-d", "0"});
  const std::string address = p.After("Server is listening on ");
  ASSERT_NE(address, "") << p.Text();
  const Bytes key = t::OperatorSharedKey();
  // The receipt and Z-report files are decrypted with the first 16 bytes of the operator's shared
  // key, while syncs and acknowledgements are made with the whole key.
  const Bytes aesKey(key.begin(), key.begin() + 16);
  auto curve = *gost::NewCurveFromParams(gost::TestParamSet());
  const ::orvane::common::lib::crypter::crypter0300::UzdstSignatureVerifier verifier(
      *codec::ToPublicKey(testkeys::DrivePublicKey, curve));
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());

  r20::Receipt receipt;
  receipt.ReceivedCard = 200000;
  receipt.Time = now + 2s;
  r20::ReceiptItem item = r20::NewReceiptItem();
  item.Name = "Tea";
  // The price includes 12 percent VAT: 200000 * 12 / 112 = 21428.57, rounded to 21429.
  item.Price = 200000, item.VATPercent = 12, item.VAT = 21429, item.Amount = 1000;
  receipt.Items.push_back(item);
  ASSERT_TRUE(receipt.Validate().empty());
  auto encoded = r20::EncodeReceipt(receipt);
  ASSERT_TRUE(encoded.has_value());

  codec::TerminalID tid;
  {
    auto card = *quorvel::terminal::RemoteReader(address).Connect(1, 3);
    EXPECT_EQ(card->ATR().String(), "3b8f800180318065b08503010101030201040105");
    ASSERT_EQ(t::SWOf(*card->Transmit(t::SelectCommand())), OK);
    client::AppletImpl drive(*card);
    EXPECT_EQ(*drive.GetVersion(), 0x0401);
    auto info = drive.GetInfo(Bytes{});
    ASSERT_TRUE(info.has_value()) << info.error().Text();
    EXPECT_EQ(info->Locked, true);
    ASSERT_TRUE(info->TerminalID.has_value());
    tid = *info->TerminalID;
    EXPECT_EQ(tid.String(), "ZZ000000000000");
    auto fm = drive.GetFiscalMemoryInfo(Bytes{});
    ASSERT_TRUE(fm.has_value());
    EXPECT_EQ(fm->ReceiptSeq, 0u);

    // Locked until the operator's sync record says otherwise.
    EXPECT_FALSE(drive.OpenZReport(now + 1s).has_value());
    ASSERT_TRUE(drive.Sync(*codec::MakeServerSyncState0400(key, tid, info->SyncChallenge, true, false, false, true,
                                                            false, false, false, now))
                    .has_value());
    ASSERT_TRUE(drive.OpenZReport(now + 1s).has_value());

    auto reg = drive.RegisterReceipt(encoded->TotalBlock);
    ASSERT_TRUE(reg.Record.has_value()) << reg.Record.error().Text();
    EXPECT_EQ(reg.Record->ReceiptSeq, 1u);
    EXPECT_EQ(reg.Record->Time, now + 2s);
    // Recomputes the sign without the card, from the hash of the shared key, the terminal ID,
    // receipt number 1 and the receipt time; equal bytes mean both sides used the same inputs.
    const codec::FiscalSign sign = codec::MakeFiscalSign(t::Sha256(key), tid, bcd::NewBCD8fromLong(1), now + 2s);
    EXPECT_EQ(reg.Record->FiscalSign, Bytes(sign.Sign.begin(), sign.Sign.end()));

    // The receipt file, read back by sequence number and checked by the operator's decoder.
    auto file = drive.GetReceiptFileBySeq(1);
    ASSERT_TRUE(file.Record.has_value());
    auto tvs = tlv::Decode(file.Data);
    ASSERT_TRUE(tvs.has_value() && tvs->size() == 1);
    // Collects tags the decoder does not know; it must stay empty for the receipt file.
    tlv::UTags unknown;
    auto rf = sr::UnmarshalTLV((*tvs)[0].TVs, 0xA5, unknown);
    ASSERT_TRUE(rf.has_value()) << rf.error().Text();
    EXPECT_TRUE(unknown.empty());
    auto header = rf->DecryptVerify(aesKey, verifier);
    ASSERT_TRUE(header.has_value()) << header.error().Text();
    EXPECT_EQ(header->ReceiptSeq, 1u);
    EXPECT_EQ(header->ReceivedCard, 200000u);
    EXPECT_EQ(header->TotalVAT, 21429u);
    EXPECT_EQ(header->Time, now + 2s);
    // The first 32 bytes of the registered block are the hash of the items, which the file must
    // repeat.
    EXPECT_EQ(Bytes(header->ItemsHash.begin(), header->ItemsHash.end()),
              Bytes(encoded->TotalBlock.begin(), encoded->TotalBlock.begin() + 32));
    EXPECT_EQ(Bytes(header->CipherKey.begin(), header->CipherKey.end()), reg.Record->CipherKey);
    EXPECT_TRUE(r20::ValidateReceiptMath(*header, receipt, {}).empty());

    // The Z-report, closed and read back.
    ASSERT_TRUE(drive.CloseZReport(now + 3s).has_value());
    auto zfile = drive.GetZReportFile(0);
    ASSERT_TRUE(zfile.Record.has_value());
    auto ztvs = tlv::Decode(zfile.Data);
    ASSERT_TRUE(ztvs.has_value() && ztvs->size() == 1);
    auto zf = zr::UnmarshalTLV((*ztvs)[0].TVs, 0xA4, unknown);
    ASSERT_TRUE(zf.has_value()) << zf.error().Text();
    auto z = zf->DecryptVerify(aesKey, verifier);
    ASSERT_TRUE(z.has_value()) << z.error().Text();
    EXPECT_EQ(z->OpenTime, now + 1s);
    EXPECT_EQ(z->CloseTime, now + 3s);
    EXPECT_EQ(z->TotalSaleCount, 1);
    EXPECT_EQ(z->TotalSaleCard, 200000u);
    EXPECT_EQ(z->TotalSaleVAT, 21429u);
    EXPECT_EQ(z->FirstReceiptSeq, 1u);
    EXPECT_EQ(z->LastReceiptSeq, 1u);

    // The operator's acknowledgements of both files are accepted.
    ASSERT_TRUE(drive.AckFast(*codec::MakeServerAckMessageReceipt0400(key, tid, t::Number(1), false, false, false),
                              *rf->Index)
                    .has_value());
    ASSERT_TRUE(drive.AckFast(*codec::MakeServerAckMessageZReport0400(key, tid, t::Packed(now + 3s), false, false),
                              *zf->Index)
                    .has_value());
    EXPECT_TRUE(drive.GetUnackowledgedZReportsIndexes()->empty());
  }
  // The next connection finds the drive as the last one left it, deselected.
  auto card = *quorvel::terminal::RemoteReader(address).Connect(1, 3);
  EXPECT_EQ(t::SWOf(*card->Transmit(t::Cmd(0x00, 0x02, 0x00, {2}))), 0x6985);
  ASSERT_EQ(t::SWOf(*card->Transmit(t::SelectCommand())), OK);
  client::AppletImpl drive(*card);
  auto fm = drive.GetFiscalMemoryInfo(Bytes{2, 6});
  EXPECT_EQ(fm->ReceiptSeq, 1u);
  // The sequence number survives the acknowledgements and the reconnect, while the count is back
  // to 0.
  EXPECT_EQ(fm->ReceiptsCount, 0);
  // 44 is the length byte, 68 bytes of registration data.
  EXPECT_NE(p.After("<< 00 17 00 00 44 "), "");  // lines are batched: wait for it
}

}  // namespace
}  // namespace quorvel::cmd::devtool::fiscal_drive_emulator
