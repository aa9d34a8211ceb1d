// The test server's gateway against devices that lie, send the largest batches, or are cut off by
// a stop; the release executable (`quorvel devtool test-server` on loopback, its storage in a
// scratch directory), one run each:
//
//   hostile  64 connections that announce a 2 MiB frame (06 8A FF FF 7F) and send nothing more:
//            the server's resident memory idle and while they are held (goal: at most 16 MB
//            more), when each is closed (goal: at the read deadline, 30 s), and a good device's
//            exchange (a format-6 request of one file) idle and meanwhile (median of 20 each;
//            goal: as fast).
//   batch    a format-3 and a format-4 batch of 128 entries of 16,400 bytes: the answer (goal:
//            taken, or refused for its content by the test server's drive state, never for its
//            size).
//   tiny     ten format-6 frames of 2 MiB of two-byte elements (a valid checksum) sent at once:
//            the server's peak resident memory over idle (goal: at most +100 MB) and their
//            answers; "01 00" (101: the first element is no terminal id), and after a terminal id
//            and a time "8F 00" (104: too many files) and "05 00" (100: unknown tags, every one
//            named in the "ip.stats" report).
//   announce 30 format-3 messages of 255 entries of 65,535 bytes, sent whole at once: the peak
//            over idle (goal: at most +50 MB) and the answers ("Data count must be less or
//            equal 128", cut to 16 bytes); before it, 100 connections that send a legacy header
//            of 128 entries of 65,535 bytes and stop, then 100 that send 06 8A FF FF 7F and stop
//            (after a first round of those, which starts the threads' heaps): the memory each
//            holds.
//   stop     30 devices with a request of 8 good files each (from the emulated drive), in two
//            runs: "held", every connection taken and its request all but sent when SIGINT
//            comes (the last bytes follow it), and "burst", SIGINT right after 30 requests
//            were sent at once. Goals: exit 0 within 6 s; every request whose connection was
//            taken is answered 0 with all its files stored; no file of any other request
//            stored (so its resend stores none twice).
//   stalled  2 x N connections that announce a 2 MiB frame and send nothing more, each opened
//            anew as soon as the server closes it, against the bound of N connections
//            (`--max-connections 20`, and the default 1,000): a good device's exchanges while
//            they run (goal: every one answered within 1 s), the connections the server closes
//            a second, its resident memory and threads (goal: threads follow the bound).
//   settle   the server's resident memory idle and 10 s after each of two loads ends: ten
//            devices at once with a 2 MiB frame of format 6 whose value is tiny "01 00"
//            elements (valid CRC), then thirty at once with a format-3 message of 255 entries
//            of 65,535 bytes. Goal: back within 10 MB of idle each time.
//
// Run as `test_server_limits [executable]` (default: the release build's quorvel).
//
// Exit status 1 when a run breaks (an answer of another kind, a file stored for a request not
// answered 0); goals missed are printed, not failed.
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <set>
#include <thread>

#include "bench/bench_process.h"
#include "orvane/common/lib/codec/stream.h"
#include "orvane/common/lib/codec/terminal_id.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/netio/fd_stream.h"
#include "orvane/common/lib/netio/net.h"
#include "orvane/common/lib/testenv/paths.h"
#include "orvane/common/lib/testenv/testenv.h"
#include "orvane/gw/message/frame.h"
#include "orvane/gw/message/message3/message3.h"
#include "orvane/gw/message/message4/message4.h"
#include "orvane/gw/message/message6/message6.h"
#include "quorvel/sender/load/load.h"

namespace {

namespace bp = bench_process;
namespace load = quorvel::sender::load;
namespace netio = orvane::common::lib::netio;
namespace codec = orvane::common::lib::codec;
namespace message = orvane::gw::message;
namespace m3 = orvane::gw::message::message3;
namespace m4 = orvane::gw::message::message4;
namespace m6 = orvane::gw::message::message6;
using Clock = std::chrono::steady_clock;
using orvane::common::lib::testenv::ListenQueue;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

bool broken = false;

void Broken(const std::string& why) {
  broken = true;
  std::printf("  BROKEN: %s\n", why.c_str());
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

using Server = bp::TestServer;

// The executable measured: the release build's, or the one named on the command line.
std::string executable = ORV_QUORVEL_BIN;

Server StartServer(const std::string& dir, const std::string& name, const std::vector<std::string>& options = {}) {
  return bp::StartTestServer({executable}, dir + "/" + name, dir + "/" + name + ".log", options);
}

double Exchange(const std::string& address, const Bytes& request);
Bytes GoodRequest();

// Until the operator services have subscribed, the gateway has no one to send a request to.
void WaitServing(const Server& s) {
  const auto until = Clock::now() + 30s;
  while (Exchange(s.Address, GoodRequest()) < 0) {
    if (Clock::now() > until) bp::Die("the test server does not answer");
    std::this_thread::sleep_for(10ms);
  }
}

int Port(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

// Everything the server sends until it closes (or `limit`); `error` tells a reset or a deadline.
struct Read {
  Bytes Raw;
  std::string Error;
};
Read ReadToEnd(int fd, std::chrono::milliseconds limit = 60s) {
  netio::FdStream s(fd);
  s.SetReadDeadline(netio::FdStream::Clock::now() + limit);
  Read out;
  std::uint8_t buf[16384];
  for (;;) {
    auto [n, err] = s.Read(buf);
    out.Raw.insert(out.Raw.end(), buf, buf + n);
    if (!err.IsNil()) {
      if (!orvane::common::lib::errors::Is(err, codec::ErrEOF)) out.Error = err.Text();
      return out;
    }
  }
}

std::optional<message::Message6> Frame6(const Bytes& raw) {
  codec::BytesReader r(raw);
  message::Message6 m;
  if (!m.Read(r, -1, false).second.IsNil()) return std::nullopt;
  return m;
}

// A format-6 request of one file of type 0x63 (no processor: answered 0 with acknowledgement 3).
Bytes GoodRequest() {
  m6::Request r;
  r.TerminalID = codec::NewTerminalIDFromString("UZ123456789012").value();
  r.LocalTime = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  r.Files.push_back(m6::File{.Type = 0x63, .Version = 1, .Body = {1, 2, 3}});
  auto f = r.Frame(6).value();
  return Bytes(f.Bytes().begin(), f.Bytes().end());
}

// One exchange's time, or a negative value when it was not answered 0.
double Exchange(const std::string& address, const Bytes& request) {
  const auto t0 = Clock::now();
  auto fd = netio::DialTCP(address, 5s);
  if (!fd) return -1;
  netio::FdStream s(*fd);
  s.SetWriteDeadline(netio::FdStream::Clock::now() + 10s);
  (void)s.Write(request);
  const Read got = ReadToEnd(*fd, 30s);
  ::close(*fd);
  const double ms = Ms(Clock::now() - t0);
  auto m = Frame6(got.Raw);
  if (!m) return -1;
  return m->TlvBody.size() > 4 && m->TlvBody[4] == 0 ? ms : -1;
}

double MedianExchange(const std::string& address, int n) {
  const Bytes req = GoodRequest();
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    const double t = Exchange(address, req);
    if (t < 0) {
      Broken("a good device's exchange was not answered 0");
      return -1;
    }
    ms.push_back(t);
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// ---- hostile ----

void Hostile(const std::string& dir) {
  std::printf("hostile: 64 connections announcing 2 MiB (06 8A FF FF 7F), nothing more\n");
  Server s = StartServer(dir, "hostile");
  WaitServing(s);
  const double idleMs = MedianExchange(s.Address, 20);
  const long before = bp::RssKB(s.Pid);
  const auto start = Clock::now();
  std::vector<int> fds;
  const std::uint8_t lie[] = {0x06, 0x8A, 0xFF, 0xFF, 0x7F};
  for (int i = 0; i < 64; ++i) {
    auto fd = netio::DialTCP(s.Address, 5s);
    if (!fd) bp::Die("dial: " + fd.error().Text());
    if (::send(*fd, lie, sizeof lie, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof lie)) bp::Die("send");
    fds.push_back(*fd);
  }
  std::this_thread::sleep_for(2s);
  const long held = bp::RssKB(s.Pid);
  const double heldMs = MedianExchange(s.Address, 20);
  const long peak = bp::PeakKB(s.Pid);
  // Each is answered (101) and closed when its read deadline passes.
  std::vector<double> closedAt;
  std::vector<std::thread> readers;
  std::mutex mu;
  int answered101 = 0;
  for (int fd : fds) {
    readers.emplace_back([&, fd] {
      const Read got = ReadToEnd(fd, 90s);
      const double at = std::chrono::duration<double>(Clock::now() - start).count();
      auto m = Frame6(got.Raw);
      std::lock_guard l(mu);
      closedAt.push_back(at);
      if (m && m->TlvBody.size() > 4 && m->TlvBody[4] == 101) ++answered101;
    });
  }
  for (auto& t : readers) t.join();
  for (int fd : fds) ::close(fd);
  std::sort(closedAt.begin(), closedAt.end());
  const double grewMB = static_cast<double>(held - before) / 1024;
  std::printf("  RSS idle %.1f MB, while held %.1f MB: +%.1f MB (peak %.1f MB); goal at most +16 MB: %s\n",
              static_cast<double>(before) / 1024, static_cast<double>(held) / 1024, grewMB,
              static_cast<double>(peak) / 1024, grewMB <= 16 ? "met" : "MISSED");
  std::printf("  closed after %.2f .. %.2f s (read deadline 30 s), %d of 64 answered 101: %s\n", closedAt.front(),
              closedAt.back(), answered101, closedAt.front() >= 29.5 && closedAt.back() <= 32 ? "met" : "MISSED");
  std::printf("  a good device's exchange, median of 20: idle %.2f ms, while held %.2f ms\n", idleMs, heldMs);
  const int st = bp::Stop(s.Pid, SIGINT, 10s);
  if (!(WIFEXITED(st) && WEXITSTATUS(st) == 0)) Broken("the server did not exit 0 on SIGINT");
}

// ---- batch ----

void Batch(const std::string& dir) {
  std::printf("batch: 128 entries of 16,400 bytes\n");
  Server s = StartServer(dir, "batch");
  WaitServing(s);
  const auto tid = codec::NewTerminalIDFromString("UZ123456789012").value();
  for (const std::uint8_t v : {3, 4}) {
    codec::BufferWriter w;
    auto fill = [&](auto m) {
      for (int i = 0; i < 128; ++i) m.AddReceiptData(2, "", 0x200, Bytes(16400, static_cast<std::uint8_t>(i)));
      if (!m.Write(w)) bp::Die("cannot write the batch");
    };
    if (v == 3) {
      fill(m3::NewMessage(tid, 1));
    } else {
      fill(m4::NewMessage(tid, 1));
    }
    auto fd = netio::DialTCP(s.Address, 5s);
    if (!fd) bp::Die("dial");
    netio::FdStream out(*fd);
    out.SetWriteDeadline(netio::FdStream::Clock::now() + 30s);
    const auto t0 = Clock::now();
    if (!out.Write(w.Bytes).second.IsNil()) bp::Die("send the batch");
    const Read got = ReadToEnd(*fd, 60s);
    ::close(*fd);
    std::string what;
    if (got.Raw.empty()) {
      what = "closed unanswered (the legacy API refused the drive: applet version 0400)";
    } else if (got.Raw[0] == 4) {
      codec::BytesReader r{std::span<const std::uint8_t>(got.Raw).subspan(1)};
      auto [m, n, err] = m4::ReadMessage(r, 0);
      const auto text = m.ServerMessageData();
      what = "server message type " + std::to_string(m.ServerMessageType()) + " \"" +
             std::string(text.begin(), text.end()) + "\", " + std::to_string(m.ReceiptCount()) + " entries";
    } else {
      codec::BytesReader r{std::span<const std::uint8_t>(got.Raw).subspan(1)};
      auto [m, n, err] = m3::ReadMessage(r, 0);
      what = std::to_string(m.ReceiptCount()) + " entries";
    }
    const std::string text(got.Raw.begin(), got.Raw.end());
    const bool bySize = text.find("too big") != std::string::npos || text.find("Data count") != std::string::npos;
    std::printf("  format %d, %zu bytes: %s, in %.0f ms; %s\n", v, w.Bytes.size(), what.c_str(), Ms(Clock::now() - t0),
                bySize ? "REFUSED FOR ITS SIZE" : "not refused for its size: met");
    if (bySize) Broken("a legal batch refused for its size");
  }
  const std::string log = bp::ReadFile(s.Log);
  for (const char* text : {"too big", "failed decode message"}) {
    if (log.find(text) != std::string::npos) Broken(std::string("the log shows \"") + text + "\"");
  }
  bp::Stop(s.Pid, SIGINT, 10s);
}

// ---- memory follows the bytes ----

// The status code of a format-6 status answer, or -1.
int StatusOf(const Bytes& raw) {
  auto m = Frame6(raw);
  return m && m->TlvBody.size() > 4 ? m->TlvBody[4] : -1;
}

double MB(long kb) { return static_cast<double>(kb) / 1024; }

// Sends `frame` on a connection of its own from each of `n` threads at once and gives what each
// read back; the sending runs beside the reading, so that a server that answers before it has
// read everything is seen.
std::vector<Read> SendAtOnce(const std::string& address, const Bytes& frame, int n) {
  std::vector<Read> got(static_cast<std::size_t>(n));
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      auto fd = netio::DialTCP(address, 5s);
      if (!fd) bp::Die("dial: " + fd.error().Text());
      std::thread sender([&, fd = *fd] {
        netio::FdStream out(fd);
        out.SetWriteDeadline(netio::FdStream::Clock::now() + 60s);
        (void)out.Write(frame);  // fails once the server has answered and closed
      });
      got[static_cast<std::size_t>(i)] = ReadToEnd(*fd, 60s);
      sender.join();
      ::close(*fd);
    });
  }
  for (auto& t : threads) t.join();
  return got;
}

void TinyElements(const std::string& dir) {
  std::printf("tiny: ten 2 MiB format-6 frames of two-byte elements at once, a fresh server each\n");
  struct Shape {
    const char* name;
    std::uint8_t tag;
    bool head;  // a terminal id and a local time first
    int status;
  };
  const Shape shapes[] = {
      {"\"01 00\" (no terminal id)", 0x01, false, 101},
      {"\"8F 00\" (empty files)", 0x8F, true, 104},
      {"\"05 00\" (unknown tags, each named in the answer's report)", 0x05, true, 100},
  };
  for (const Shape& shape : shapes) {
    Server s = StartServer(dir, "tiny" + std::to_string(&shape - shapes));
    WaitServing(s);
    message::Message6 m;
    m.TlvTag = message::RequestTag;
    if (shape.head) {
      const Bytes head = {0x01, 0x08, 'U', 'Z', 0x12, 0x34, 0x56, 0x78, 0x90, 0x12,
                          0x02, 0x08, 0x20, 0x25, 0x03, 0x05, 0x54, 0x09, 0x00, 0x52};
      m.TlvBody = head;
    }
    while (m.TlvBody.size() + 2 <= 2097151) m.TlvBody.insert(m.TlvBody.end(), {shape.tag, 0x00});
    codec::BufferWriter frame;
    if (!m.Write(frame).second.IsNil()) bp::Die("cannot frame the request");
    const long idle = bp::RssKB(s.Pid);
    bp::ResetPeak(s.Pid);
    const auto t0 = Clock::now();
    const std::vector<Read> got = SendAtOnce(s.Address, frame.Bytes, 10);
    const double took = Ms(Clock::now() - t0);
    const long peak = bp::PeakKB(s.Pid);
    int answered = 0;
    for (const Read& r : got) answered += StatusOf(r.Raw) == shape.status ? 1 : 0;
    const double rise = MB(peak - idle);
    std::printf("  %s, %zu-byte frames: RSS idle %.1f MB, peak %.1f MB: +%.1f MB (goal at most +100 MB: %s); %d "
                "of 10 answered %d in %.0f ms; RSS after %.1f MB\n",
                shape.name, frame.Bytes.size(), MB(idle), MB(peak), rise, rise <= 100 ? "met" : "MISSED", answered,
                shape.status, took, MB(bp::RssKB(s.Pid)));
    if (answered != 10) Broken("a frame of tiny elements was not answered " + std::to_string(shape.status));
    bp::Stop(s.Pid, SIGINT, 10s);
  }
}

// A format-3 message of `n` entries of 65,535 bytes; the header alone (everything before the
// data) when `header_only`.
Bytes Announce3(int n, bool header_only) {
  const auto tid = codec::NewTerminalIDFromString("UZ123456789012").value();
  auto msg = m3::NewMessage(tid, 1);
  for (int i = 0; i < n; ++i) msg.AddReceiptData(2, "", 0x200, Bytes(65535, static_cast<std::uint8_t>(i)));
  codec::BufferWriter w;
  if (!msg.Write(w)) bp::Die("cannot write the message");
  if (header_only) w.Bytes.resize(20 + 3 * static_cast<std::size_t>(n));
  return w.Bytes;
}

// The memory `n` connections hold that each sent `head` and stopped, kB per connection.
double HeldPerConnection(const Server& s, const Bytes& head, int n) {
  const long before = bp::RssKB(s.Pid);
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    auto fd = netio::DialTCP(s.Address, 5s);
    if (!fd) bp::Die("dial: " + fd.error().Text());
    if (::send(*fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) bp::Die("send");
    fds.push_back(*fd);
  }
  std::this_thread::sleep_for(2s);
  const long held = bp::RssKB(s.Pid);
  for (int fd : fds) ::close(fd);
  std::this_thread::sleep_for(1s);
  return static_cast<double>(held - before) / n;
}

void Announce(const std::string& dir) {
  std::printf("announce: 30 format-3 messages of 255 entries of 65,535 bytes at once\n");
  Server s = StartServer(dir, "announce");
  WaitServing(s);
  // First, while the server's heap holds little freed that new connections could take; once
  // over to start the threads' heaps (arenas), then as measured.
  const Bytes head6 = {0x06, 0x8A, 0xFF, 0xFF, 0x7F};
  (void)HeldPerConnection(s, head6, 100);
  const double legacy = HeldPerConnection(s, Announce3(128, true), 100);
  const double frame6 = HeldPerConnection(s, head6, 100);
  const Bytes whole = Announce3(255, false);
  const long idle = bp::RssKB(s.Pid);
  bp::ResetPeak(s.Pid);
  const auto t0 = Clock::now();
  const std::vector<Read> got = SendAtOnce(s.Address, whole, 30);
  const double took = Ms(Clock::now() - t0);
  const long peak = bp::PeakKB(s.Pid);
  int refused = 0;
  for (const Read& r : got) {
    const std::string text(r.Raw.begin(), r.Raw.end());
    refused += !r.Raw.empty() && r.Raw[0] == 3 && text.find("Data count must ") != std::string::npos ? 1 : 0;
  }
  const double rise = MB(peak - idle);
  std::printf("  %zu-byte messages; RSS idle %.1f MB, peak %.1f MB: +%.1f MB (goal at most +50 MB: %s); %d of 30 "
              "answered \"Data count must be less or equal 128\" in %.0f ms\n",
              whole.size(), MB(idle), MB(peak), rise, rise <= 50 ? "met" : "MISSED", refused, took);
  if (refused != 30) Broken("a message of 255 entries was not refused for its count");
  std::printf("  held per stalled connection: legacy header of 128 entries %.1f kB, format-6 header %.1f kB\n", legacy,
              frame6);
  bp::Stop(s.Pid, SIGINT, 10s);
}

// ---- stop ----

struct Device {
  int Fd = -1;
  Read Got;
  bool Dialed = false;
};

void Stop(const std::string& dir, const std::vector<load::Prepared>& requests, bool held) {
  std::printf("stop, %s: %zu devices with 8 good files each\n", held ? "held" : "burst", requests.size());
  Server s = StartServer(dir, held ? "held" : "burst");
  WaitServing(s);
  std::vector<Device> devs(requests.size());
  std::vector<std::thread> threads;
  Clock::time_point interrupted;
  if (held) {
    for (std::size_t i = 0; i < requests.size(); ++i) {
      auto fd = netio::DialTCP(s.Address, 5s);
      if (!fd) bp::Die("dial");
      const auto b = requests[i].Frame.Bytes();
      if (::send(*fd, b.data(), b.size() - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(b.size() - 1)) bp::Die("send");
      devs[i] = {*fd, {}, true};
    }
    while (ListenQueue(Port(s.Address)) != 0) std::this_thread::sleep_for(1ms);
    interrupted = Clock::now();
    ::kill(s.Pid, SIGINT);
    for (std::size_t i = 0; i < requests.size(); ++i) {
      threads.emplace_back([&, i] {
        const auto b = requests[i].Frame.Bytes();
        (void)::send(devs[i].Fd, &b.back(), 1, MSG_NOSIGNAL);
        devs[i].Got = ReadToEnd(devs[i].Fd);
      });
    }
  } else {
    std::atomic<int> sent{0};
    for (std::size_t i = 0; i < requests.size(); ++i) {
      threads.emplace_back([&, i] {
        auto fd = netio::DialTCP(s.Address, 5s);
        if (!fd) {
          ++sent;
          devs[i].Got.Error = fd.error().Text();
          return;
        }
        devs[i].Fd = *fd;
        devs[i].Dialed = true;
        netio::FdStream out(*fd);
        out.SetWriteDeadline(netio::FdStream::Clock::now() + 10s);
        (void)out.Write(requests[i].Frame.Bytes());
        ++sent;
        devs[i].Got = ReadToEnd(*fd);
      });
    }
    while (sent.load() < static_cast<int>(requests.size())) std::this_thread::yield();
    interrupted = Clock::now();
    ::kill(s.Pid, SIGINT);
  }
  for (auto& t : threads) t.join();
  int status = 0;
  ::waitpid(s.Pid, &status, 0);
  std::erase(bp::Children, s.Pid);
  const double took = std::chrono::duration<double>(Clock::now() - interrupted).count();
  for (auto& d : devs) {
    if (d.Fd >= 0) ::close(d.Fd);
  }

  // Every stored file's name, as many times as it is stored.
  std::multiset<std::string> stored;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(s.Storage, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) stored.insert(it->path().filename().string());
  }
  int answered = 0, unanswered = 0;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    auto m = Frame6(devs[i].Got.Raw);
    if (m) {
      if (auto good = load::CheckAnswer(requests[i], *m); !good) {
        Broken(requests[i].Describe() + ": " + good.error().Text());
        continue;
      }
      ++answered;
      const auto problems = load::CheckStored(s.Storage, std::span(requests).subspan(i, 1));
      for (const auto& p : problems) Broken(p);
    } else {
      ++unanswered;
      if (!devs[i].Got.Raw.empty()) Broken(requests[i].Describe() + ": an answer that is no frame");
      for (const auto& f : requests[i].Files) {
        if (stored.contains(f.StoredName)) Broken(f.StoredName + " stored for a request not answered 0");
      }
    }
  }
  for (const auto& name : stored) {
    if (stored.count(name) > 1) Broken(name + " stored twice");
  }
  const bool exited0 = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::printf("  exit %s after %.2f s (goal: 0 within 6 s: %s); %d answered 0 with every file stored, %d not "
              "taken (nothing of theirs stored)\n",
              WIFEXITED(status) ? std::to_string(WEXITSTATUS(status)).c_str() : "by signal", took,
              exited0 && took <= 6 ? "met" : "MISSED", answered, unanswered);
  if (held && unanswered > 0) Broken("a connection taken before SIGINT was not answered");
}


// ---- stalled ----

// Peers that keep `count` connections open to `address`, each sending the announcement of a
// 2 MiB frame (06 8A FF FF 7F) and nothing more, and opening a new one as soon as the server
// closes one (on a thread of their own, until destroyed).
class StalledPeers {
 public:
  StalledPeers(std::string address, int count) : address_(std::move(address)), count_(count) {
    thread_ = std::thread([this] { Run(); });
  }
  ~StalledPeers() {
    stop_ = true;
    thread_.join();
  }
  StalledPeers(const StalledPeers&) = delete;
  StalledPeers& operator=(const StalledPeers&) = delete;

  // Connections open now, and those the server closed so far.
  int Open() const { return open_.load(); }
  long Closed() const { return closed_.load(); }

 private:
  void Run() {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) bp::Die("epoll_create1");
    std::set<int> fds;
    auto dial = [&] {
      auto fd = netio::DialTCP(address_, 1s);
      if (!fd) return false;
      const std::uint8_t lie[] = {0x06, 0x8A, 0xFF, 0xFF, 0x7F};
      (void)::send(*fd, lie, sizeof lie, MSG_NOSIGNAL);
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.fd = *fd;
      if (::epoll_ctl(ep, EPOLL_CTL_ADD, *fd, &ev) != 0) bp::Die("epoll_ctl");
      fds.insert(*fd);
      ++open_;
      return true;
    };
    std::vector<epoll_event> events(256);
    while (!stop_.load()) {
      while (static_cast<int>(fds.size()) < count_ && !stop_.load() && dial()) {
      }
      const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 20);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        std::uint8_t buf[512];
        ssize_t got = 0;
        while ((got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
        }
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
          ::close(fd);
          fds.erase(fd);
          --open_;
          ++closed_;
        }
      }
    }
    for (int fd : fds) ::close(fd);
    ::close(ep);
  }

  const std::string address_;
  const int count_;
  std::atomic<bool> stop_{false};
  std::atomic<int> open_{0};
  std::atomic<long> closed_{0};
  std::thread thread_;
};

// The server at the bound `bound` (0: its default, 1,000) against 2 x bound stalled peers that
// reopen: a good device's exchanges meanwhile, one after another.
void Stalled(const std::string& dir, int bound) {
  const int n = bound > 0 ? bound : 1000;
  std::printf("stalled, %s: %d peers announcing 2 MiB and sending nothing more, each reopened when closed\n",
              bound > 0 ? ("--max-connections " + std::to_string(bound)).c_str() : "default bound of 1000", 2 * n);
  std::vector<std::string> options;
  if (bound > 0) options = {"--max-connections", std::to_string(bound)};
  Server s = StartServer(dir, "stalled" + std::to_string(n), options);
  WaitServing(s);
  const long idleKB = bp::RssKB(s.Pid);
  const long idleThreads = bp::Threads(s.Pid);
  {
    StalledPeers peers(s.Address, 2 * n);
    const auto until = Clock::now() + 30s;
    while (peers.Open() < 2 * n && Clock::now() < until) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(1s);
    const long closed0 = peers.Closed();
    const double cpu0 = bp::CPUSeconds(s.Pid);
    const auto t0 = Clock::now();
    long maxThreads = 0;
    const Bytes req = GoodRequest();
    std::vector<double> ms;
    int unanswered = 0;
    for (int i = 0; i < 10; ++i) {
      const auto start = Clock::now();
      if (Exchange(s.Address, req) < 0) ++unanswered;
      ms.push_back(Ms(Clock::now() - start));
      maxThreads = std::max(maxThreads, bp::Threads(s.Pid));
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double closedPerSecond = static_cast<double>(peers.Closed() - closed0) / secs;
    const double cpu = (bp::CPUSeconds(s.Pid) - cpu0) / secs;
    const long heldKB = bp::RssKB(s.Pid);
    std::sort(ms.begin(), ms.end());
    const bool met = unanswered == 0 && ms.back() <= 1000;
    std::printf("  a good device's exchange meanwhile (10): median %.1f ms, slowest %.1f ms, %d not answered 0; "
                "goal: every one answered within 1 s: %s\n",
                bp::Quantile(ms, 0.5), ms.back(), unanswered, met ? "met" : "MISSED");
    std::printf("  connections the server closed: %.0f a second; server CPU %.0f%% of a core; RSS idle %.1f MB, "
                "meanwhile %.1f MB; threads idle %ld, at most %ld meanwhile\n",
                closedPerSecond, cpu * 100, static_cast<double>(idleKB) / 1024, static_cast<double>(heldKB) / 1024,
                idleThreads, maxThreads);
  }
  const int st = bp::Stop(s.Pid, SIGINT, 10s);
  if (!(WIFEXITED(st) && WEXITSTATUS(st) == 0)) Broken("the server did not exit 0 on SIGINT");
}

// ---- settle ----

// Sends `request` from `n` devices at once and reads each answer to its end.
void AtOnce(const std::string& address, const Bytes& request, int n) {
  std::vector<std::thread> devices;
  for (int i = 0; i < n; ++i) {
    devices.emplace_back([&] {
      auto fd = netio::DialTCP(address, 5s);
      if (!fd) return;
      netio::FdStream out(*fd);
      out.SetWriteDeadline(netio::FdStream::Clock::now() + 60s);
      (void)out.Write(request);
      (void)ReadToEnd(*fd, 60s);
      ::close(*fd);
    });
  }
  for (auto& d : devices) d.join();
}

void Settle(const std::string& dir) {
  std::printf("settle: resident memory 10 s after a load ends\n");
  Server s = StartServer(dir, "settle");
  WaitServing(s);
  std::this_thread::sleep_for(2s);
  const long idle = bp::RssKB(s.Pid);
  std::printf("  idle %.1f MB\n", static_cast<double>(idle) / 1024);
  Bytes tiny;
  {
    message::Message6 m;
    m.TlvTag = message::RequestTag;
    for (int i = 0; i < (2 << 20) / 2 - 1; ++i) m.TlvBody.insert(m.TlvBody.end(), {0x01, 0x00});
    codec::BufferWriter w;
    if (!m.Write(w).second.IsNil()) bp::Die("cannot write the frame of tiny elements");
    tiny = std::move(w.Bytes);
  }
  Bytes legacy;
  {
    auto m = m3::NewMessage(codec::NewTerminalIDFromString("UZ123456789012").value(), 1);
    for (int i = 0; i < 255; ++i) m.AddReceiptData(2, "", 0x200, Bytes(65535, static_cast<std::uint8_t>(i)));
    codec::BufferWriter w;
    if (!m.Write(w)) bp::Die("cannot write the format-3 message");
    legacy = std::move(w.Bytes);
  }
  struct Load {
    const char* Name;
    const Bytes* Request;
    int Devices;
  };
  for (const Load& l : {Load{"ten 2 MiB frames of \"01 00\" elements", &tiny, 10},
                        Load{"thirty format-3 messages of 255 x 65,535 bytes", &legacy, 30}}) {
    bp::ResetPeak(s.Pid);
    const long before = bp::RssKB(s.Pid);
    const auto t0 = Clock::now();
    AtOnce(s.Address, *l.Request, l.Devices);
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    const long peak = bp::PeakKB(s.Pid);
    std::this_thread::sleep_for(10s);
    const long after = bp::RssKB(s.Pid);
    const double over = static_cast<double>(after - idle) / 1024;
    std::printf("  %s: answered in %.1f s, peak %.1f MB (+%.1f), 10 s after %.1f MB: %+.1f MB over idle; goal "
                "within 10 MB: %s\n",
                l.Name, took, static_cast<double>(peak) / 1024, static_cast<double>(peak - before) / 1024,
                static_cast<double>(after) / 1024, over, over <= 10 ? "met" : "MISSED");
  }
  const int st = bp::Stop(s.Pid, SIGINT, 10s);
  if (!(WIFEXITED(st) && WEXITSTATUS(st) == 0)) Broken("the server did not exit 0 on SIGINT");
}

}  // namespace

int main(int argc, char** argv) {
  bp::ProgramName = "test_server_limits";
  if (argc > 1) executable = argv[1];
  ::signal(SIGPIPE, SIG_IGN);
  {
    namespace logger = orvane::common::lib::logger;
    logger::Log().SetOutput(std::make_shared<logger::FdWriter>(::open("/dev/null", O_WRONLY | O_CLOEXEC), true));
  }
  const std::string dir = bp::MakeScratch("test_server_limits");
  bp::Scratch = dir;

  auto files = load::MakeFiles(160);
  if (!files) bp::Die("making the drive's files: " + files.error().Text());
  auto requests = load::MakeRequests(*files, 8, 20);
  if (!requests || requests->size() < 60) bp::Die("not enough requests");
  const std::vector<load::Prepared> first(requests->begin(), requests->begin() + 30);
  const std::vector<load::Prepared> second(requests->begin() + 30, requests->begin() + 60);

  Hostile(dir);
  Batch(dir);
  TinyElements(dir);
  Announce(dir);
  Stop(dir, first, true);
  Stop(dir, second, false);
  Stalled(dir, 20);
  Stalled(dir, 0);
  Settle(dir);

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (broken) {
    std::printf("test_server_limits: BROKEN\n");
    return 1;
  }
  return 0;
}
