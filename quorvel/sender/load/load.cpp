/*
 * Makes genuine drive files on emulated drives, packs them into framed requests, replays those
 * from many threads and checks both the answers and what was stored. MakeFiles fills three pools,
 * MakeRequests groups each pool into Prepared requests, Drive sends them through Exchange and
 * CheckAnswer, and CheckStored compares a storage tree with the expected names. The expected
 * acknowledgement header and stored name are worked out when a file is made and travel with it, so
 * the checks need no drive. ProcessorRequest wraps the same files as bus messages instead.
 */
#include "quorvel/sender/load/load.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "orvane/common/lib/applet/applet0400/sw/sw.h"
#include "orvane/common/lib/bcd/bcd.h"
#include "orvane/common/lib/codec/ack_frame.h"
#include "orvane/common/lib/crypter/crypter0300/crypter.h"
#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/netio/fd_stream.h"
#include "orvane/common/lib/netio/net.h"
#include "orvane/common/lib/receipt/receipt20/receipt_codec.h"
#include "orvane/common/lib/tlv/tlv.h"
#include "orvane/fiscal-drive-emulator/applet/applet0400/emulated_drive_test.h"

namespace quorvel::sender::load {
namespace {

namespace emu = ::orvane::fiscal_drive_emulator::applet::applet0400::testing;
namespace testkeys = ::orvane::common::lib::testkeys;
namespace receipt20 = ::orvane::common::lib::receipt::receipt20;
namespace crypter0300 = ::orvane::common::lib::crypter::crypter0300;
namespace bcd = ::orvane::common::lib::bcd;
namespace sw = ::orvane::common::lib::applet::applet0400::sw;
namespace format = ::orvane::common::lib::format;
namespace netio = ::orvane::common::lib::netio;
namespace tlv = ::orvane::common::lib::tlv;
using ::orvane::common::lib::shortreceipt::shortreceipt0400::ShortReceiptFile;
using ::orvane::common::lib::zreport::zreport0400::ZReportFile;
using Clock = std::chrono::steady_clock;

// The API service's view of the test server's drive (its state stub).
constexpr std::uint16_t kAppletVersion = 0x0400;
constexpr int kKeyType = 9;

Bytes Cat(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// "<tid>-0400-<number filled with zeros to 16>.<ext>", the file saver's name.
std::string StoredName(const codec::TerminalID& tid, const std::string& number, std::string_view ext) {
  std::string n = number;
  // "123" becomes "0000000000000123"; a number of 16 or more characters stays as it is.
  if (n.size() < 16) n.insert(0, 16 - n.size(), '0');
  return format::Sprintf("%v-%04X-%v.%v", tid.String(), kAppletVersion, n, ext);
}

// A purchase of `items` items (a few hundred bytes of body), paid in cash and by card.
receipt20::Receipt Purchase(int n, int items) {
  receipt20::Receipt r;
  for (int i = 0; i < items; ++i) {
    receipt20::ReceiptItem it;
    it.Name = format::Sprintf("Mahsulot %v-%v", n, i);
    it.Barcode = "4780000000017";
    it.SPIC = "10202001001000000";
    it.PackageCode = "1503284";
    it.Units = 1;
    // The price varies with receipt and item but stays small: receipt 0 has items at 10000, 10001
    // and 10002, and the step of 100 starts over after 50 receipts.
    it.Price = 10000 + 100 * static_cast<std::uint64_t>(n % 50) + static_cast<std::uint64_t>(i);
    it.VATPercent = 12;
    // The price includes the tax, so the share is 12/112 of it, rounded down: 10000 gives 1071.
    it.VAT = it.Price * 12 / 112;
    it.Amount = 1000;
    r.Items.push_back(it);
    r.ReceivedCash += it.Price;
  }
  // ReceivedCash holds the whole sum until here. Halving first and subtracting after keeps the
  // total exact when it is odd: 30003 splits into 15001 by card and 15002 in cash.
  r.ReceivedCard = r.ReceivedCash / 2;
  r.ReceivedCash -= r.ReceivedCard;
  return r;
}

// Splits a drive's answer in two: the parsed record is returned and the raw bytes go to `data`. On
// failure the error is passed on and `data` is left alone.
template <class T>
errors::Result<T> Answer(emu::client::DataAnswer<T> a, Bytes& data) {
  if (!a.Record) return std::move(a.Record).error();
  data = std::move(a.Data);
  return std::move(*a.Record);
}

}  // namespace

std::string String(Kind k) {
  switch (k) {
    case Kind::FullReceipt: return "full receipt v20";
    case Kind::ReceiptFile: return "receipt file v2";
    case Kind::ZReport: return "Z-report v2";
  }
  // Reached just by a value outside the enumerators.
  return "?";
}

namespace {

// A factory-fresh emulated drive, unlocked with a Z-report open, its clock from `from` on.
errors::Result<void> Ready(emu::EmulatedDrive& d, emu::Seconds from) {
  // The drive's clock is never moved back: a `from` earlier than its own time changes nothing.
  d.now = std::max(d.now, from);
  if (const auto word = d.Unlock(); word != sw::SW_NO_ERROR) {
    return errors::Errorf("emulated drive: unlock answered %04X", word);
  }
  if (const auto word = d.Open(); word != sw::SW_NO_ERROR) {
    return errors::Errorf("emulated drive: open answered %04X", word);
  }
  return {};
}

// Registers receipt `i` at the drive's next tick, acknowledges it on the drive (so that its
// memory never fills), and gives its sync items' files.
errors::Result<void> Receipt(emu::EmulatedDrive& d, int i, Files* out) {
  const codec::TerminalID tid = d.TID();
  receipt20::Receipt r = Purchase(i, 3);
  r.Time = d.Tick();
  const auto enc = TRY(receipt20::EncodeReceipt(r), "receipt %v", i);
  auto sign = d.drive->RegisterReceipt(enc.TotalBlock);
  if (!sign.Record) return errors::Errorsf(sign.Record.error(), "registering receipt %v", i);
  const std::uint64_t seq = sign.Record->ReceiptSeq.value_or(0);
  const bcd::BCD8 number = bcd::NewBCD8fromLong(seq);
  // Without `out` the receipt is registered and acknowledged but not kept, which is how the
  // Z-report loop puts something into each report.
  if (out != nullptr) {
    Bytes data;
    ShortReceiptFile header;
    // The parsed record fills the base part of the stored type, and the raw bytes it was parsed
    // from go into File beside it.
    static_cast<emu::client::ReceiptFile&>(header) = TRY(Answer(d.drive->GetReceiptFileBySeq(seq), data), "receipt file %v", seq);
    header.File = data;
    // What the server's acknowledgement must carry for this receipt: the terminal id followed by
    // the BCD number. CheckAnswer compares it byte for byte.
    const Bytes ack_header = Cat(tid.Bytes(), number);
    ::quorvel::db::EncryptedFullReceiptFile body;
    // Encrypted with the key the drive returned for this very receipt, so the body can be opened
    // only together with its own receipt file.
    body.File = TRY(crypter0300::Encrypt(sign.Record->CipherKey, enc.Body));
    body.Version = 20;
    body.Type = header.Type;
    // One receipt serves two pools: with its body as a full receipt, and without it as a receipt
    // file. The stored names differ in the extension alone.
    const ReceiptSyncItem full(header, body);
    const ReceiptSyncItem alone(header, std::nullopt);
    out->Of[0].push_back(SentFile{Kind::FullReceipt, full.GetFile(), ack_header, StoredName(tid, number.String(), "pr5")});
    out->Of[1].push_back(SentFile{Kind::ReceiptFile, alone.GetFile(), ack_header, StoredName(tid, number.String(), "sr5")});
  }
  const Bytes ack = TRY(codec::MakeServerAckMessageReceipt0400(d.sharedKey, tid, number, false, false, false));
  TRY(d.drive->Ack(ack), "acknowledging receipt %v", seq);
  return {};
}

// A drive holds at most 32 Z-reports in its life; each drive used here closes this many.
constexpr int kZReportsPerDrive = 30;

}  // namespace

errors::Result<Files> MakeFiles(int per_kind) {
  Files out;
  emu::Seconds clock{};
  {
    // The block ends this drive's life before the first Z-report drive is made; `clock` carries
    // its time over.
    emu::EmulatedDrive d;
    TRY(Ready(d, clock));
    out.TerminalID = d.TID();
    for (int i = 0; i < per_kind; ++i) TRY(Receipt(d, i, &out));
    clock = d.Tick();
  }
  // Z-reports from as many fresh drives as it takes, one after the other (the emulator's
  // budgets are process-wide). Every emulated drive has the same terminal id; each one's clock
  // goes on from the last one's, so no two Z-reports share their close time, hence their name.
  for (int made = 0; made < per_kind;) {
    emu::EmulatedDrive d;
    TRY(Ready(d, clock));
    if (!d.TID().Equals(out.TerminalID)) return errors::Errorf("emulated drives of two terminal ids");
    const codec::TerminalID& tid = out.TerminalID;
    // Two counters run together: `i` limits this drive and `made` the whole job. With per_kind 70,
    // three drives close 30, 30 and 10.
    for (int i = 0; i < kZReportsPerDrive && made < per_kind; ++i, ++made) {
      TRY(Receipt(d, made, nullptr));  // the drive closes no empty Z-report
      // Kept in a variable because the same time is needed again for the expected header, the
      // stored name and the acknowledgement.
      const auto closed = d.Tick();
      TRY(d.drive->CloseZReport(closed), "closing Z-report %v", made);
      // Each report is acknowledged before the next one is closed, so the front index belongs to
      // the report just closed.
      const auto indexes = TRY(d.drive->GetUnackowledgedZReportsIndexes());
      if (indexes.empty()) return errors::Errorf("no unacknowledged Z-report after closing one");
      Bytes data;
      ZReportFile file;
      static_cast<emu::client::ZReportFile&>(file) = TRY(Answer(d.drive->GetZReportFile(indexes.front()), data), "Z-report file");
      file.File = data;
      const Bytes close = emu::Packed(closed);
      const ZReportSyncItem item(file);
      // The packed close time stands where a receipt has its number, both after the terminal id in
      // the header and, in hex, in the stored name.
      out.Of[2].push_back(
          SentFile{Kind::ZReport, item.GetFile(), Cat(tid.Bytes(), close), StoredName(tid, format::Sprintf("%x", close), "zr5")});
      const Bytes zack = TRY(codec::MakeServerAckMessageZReport0400(d.sharedKey, tid, close, false, false));
      TRY(d.drive->Ack(zack), "acknowledging Z-report %v", made);
      // Puts the drive back in the state Ready left it in, with a Z-report open, for the next
      // round's receipt.
      TRY(d.drive->OpenZReport(d.Tick()), "opening Z-report %v", made + 1);
    }
    clock = d.Tick();
  }
  return out;
}

std::string Prepared::Describe() const {
  std::string numbers;
  for (const SentFile& f : Files) {
    if (!numbers.empty()) numbers += ",";
    // Skips the 8 bytes of the terminal id and prints the rest. The min turns a shorter header
    // into an empty number instead of running past its end.
    numbers += format::Sprintf("%x", std::span(f.AckHeader).subspan(std::min<std::size_t>(8, f.AckHeader.size())));
  }
  return format::Sprintf("request %v: %v x %v, numbers %v", Index, Files.size(), String(Kind), numbers);
}

errors::Result<std::vector<Prepared>> MakeRequests(const Files& files, int m, int per_kind) {
  // With m at 0 the size test below would always pass and yield requests without files.
  if (m < 1) return errors::Errorf("bad files per request %v", m);
  std::vector<Prepared> byKind[3];
  for (int k = 0; k < 3; ++k) {
    const auto& pool = files.Of[k];
    // Full groups only: a pool of 10 files with m at 3 gives at most three requests, and the tenth
    // file stays unused. No file is put into two requests.
    for (int r = 0; r < per_kind && static_cast<std::size_t>((r + 1) * m) <= pool.size(); ++r) {
      Prepared p;
      p.Kind = kKinds[k];
      message6::Request req;
      req.TerminalID = files.TerminalID;
      req.LocalTime = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
      req.SenderInfo = message6::SenderInfo{"Quorvel", "load", "10.2.5"};
      for (int i = 0; i < m; ++i) {
        const SentFile& f = pool[static_cast<std::size_t>(r * m + i)];
        p.Files.push_back(f);
        req.Files.push_back(f.File);
      }
      // Framed once, ahead of the run, so that sending a request again costs no encoding and
      // repeats the same bytes.
      p.Frame = TRY(req.Frame(6), "framing %v x %v", m, String(kKinds[k]));
      byKind[k].push_back(std::move(p));
    }
  }
  std::vector<Prepared> out;
  // Deals the kinds out in turn, so that a run cut short still mixes them. Lists of 2, 2 and 1
  // requests come out as kinds 0, 1, 2, 0, 1 with Index 0 to 4. The first round that finds nothing
  // ends the loop.
  for (std::size_t r = 0;; ++r) {
    bool any = false;
    for (auto& list : byKind) {
      if (r < list.size()) {
        out.push_back(std::move(list[r]));
        out.back().Index = static_cast<int>(out.size()) - 1;
        any = true;
      }
    }
    if (!any) break;
  }
  if (out.empty()) return errors::Errorf("too few files for requests of %v", m);
  return out;
}

// Checks from the outside in and reports the first mismatch: tag, decoding, validity, overall
// status, number of acknowledgements, then each file.
errors::Result<void> CheckAnswer(const Prepared& request, const message::Message6& answer) {
  if (answer.TlvTag != message::ResponseTag) return errors::Errorf("answer tag %02x, want %02x", answer.TlvTag, message::ResponseTag);
  const auto tvs = TRY(tlv::Decode(answer.TlvBody), "answer value");
  message6::Response resp;
  tlv::UTags unknown;
  TRY(resp.UnmarshalTLV(tvs, message::ResponseTag, unknown), "answer record");
  if (auto invalid = resp.Validate(); !invalid.empty()) return invalid.front();
  const auto& st = *resp.StatusInfo;
  if (st.StatusCode != 0) {
    return errors::Errorf("status code %v, reason code %v, notice %q", st.StatusCode, st.ReasonCode, st.Notice);
  }
  // Must come before the loop, which indexes both lists by the same position.
  if (resp.AckFiles.size() != request.Files.size()) {
    return errors::Errorf("%v acknowledgements for %v files", resp.AckFiles.size(), request.Files.size());
  }
  for (std::size_t i = 0; i < request.Files.size(); ++i) {
    const message6::AckFile& a = resp.AckFiles[i];
    if (a.Status != 0) {
      return errors::Errorf("file %v: acknowledgement status %v, header %q", i, a.Status,
                            std::string(a.Header.begin(), a.Header.end()));
    }
    // Acknowledgements are matched by position, so the header is what shows that this one belongs
    // to this file; swapped answers fail here.
    if (a.Header != request.Files[i].AckHeader) {
      return errors::Errorf("file %v: acknowledgement header %x, want %x", i, a.Header, request.Files[i].AckHeader);
    }
    if (a.Body.empty()) return errors::Errorf("file %v: acknowledgement without frame", i);
  }
  return {};
}

errors::Result<message::Message6> Exchange(const std::string& address, const message::EncodedFrame& frame,
                                           std::chrono::milliseconds timeout) {
  const int fd = TRY(netio::DialTCP(address, timeout, std::chrono::seconds(3)), "connect");
  // Closes the socket on every return below. It is declared before the stream, so it is destroyed
  // after it.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  netio::FdStream stream(fd);
  // The time starts afresh once connected: connecting may take up to `timeout`, and sending and
  // reading then share another one.
  stream.SetDeadline(netio::FdStream::Clock::now() + timeout);
  auto [sent, werr] = stream.Write(frame.Bytes());
  if (!werr.IsNil()) return errors::Errorsf(werr, "send");
  message::Message6 answer;
  auto [got, rerr] = answer.Read(stream, -1, false);
  if (!rerr.IsNil()) return errors::Errorsf(rerr, "read answer (%v bytes)", got);
  return answer;
}

Outcome Drive(const std::string& address, int connections, std::chrono::milliseconds duration,
              std::span<const Prepared> requests, std::chrono::milliseconds io_timeout, std::size_t keep_failures) {
  Outcome total;
  // An empty list would make the modulo below divide by zero.
  if (requests.empty() || connections < 1) return total;
  // Shared by the threads, so requests are handed out in list order and start over when the list
  // is used up; a long run sends the same request more than once.
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  const auto start = Clock::now();
  const auto end = start + duration;
  std::vector<std::thread> devices;
  devices.reserve(static_cast<std::size_t>(connections));
  for (int c = 0; c < connections; ++c) {
    // Capturing by reference works because the threads are joined before these locals go away.
    devices.emplace_back([&] {
      // Counted per thread and merged once at the end, so the lock does not disturb the timing.
      Outcome mine;
      // Looked at between requests only: one begun just before `end` still runs to its finish or
      // timeout.
      while (Clock::now() < end) {
        const Prepared& req = requests[next.fetch_add(1) % requests.size()];
        const auto t0 = Clock::now();
        auto answer = Exchange(address, req.Frame, io_timeout);
        // Covers connecting, sending and reading, but not the check of the answer. The figure is
        // kept for good answers alone.
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        errors::Result<void> good = answer ? CheckAnswer(req, *answer) : errors::Result<void>(answer.error());
        if (good) {
          ++mine.Requests;
          mine.Files += static_cast<long>(req.Files.size());
          mine.LatenciesMs.push_back(ms);
        } else {
          ++mine.Failed;
          // Limits the texts, not the count: Failed goes on rising. The merge applies the same
          // limit again to the total.
          if (mine.Failures.size() < keep_failures) {
            mine.Failures.push_back(format::Sprintf("%v: %v", req.Describe(), good.error()));
          }
        }
      }
      std::lock_guard held(mu);
      total.Requests += mine.Requests;
      total.Files += mine.Files;
      total.Failed += mine.Failed;
      total.LatenciesMs.insert(total.LatenciesMs.end(), mine.LatenciesMs.begin(), mine.LatenciesMs.end());
      for (auto& f : mine.Failures) {
        if (total.Failures.size() < keep_failures) total.Failures.push_back(std::move(f));
      }
    });
  }
  for (auto& t : devices) t.join();
  // Measured after the joins, so it includes the last requests and may exceed `duration`.
  total.Seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // How many different requests were handed out at least once, counted from the front of the list:
  // of 100 requests, 40 draws give 40 and 250 draws give 100. It includes those that failed.
  total.Taken = std::min<std::size_t>(next.load(), requests.size());
  return total;
}

// Carries a file field by field in a bus message with the key material beside it: `dhkey` and
// `seed` from the caller, the card's public key from the fixed test keys.
bus::ProcessFileRequest ProcessorRequest(const codec::TerminalID& tid, const SentFile& f, const Bytes& dhkey,
                                         const Bytes& seed) {
  bus::ProcessFileRequest q;
  q.TerminalID = tid.String();
  q.SenderInfo = bus::SenderInfo{"Quorvel", "load", "10.2.5"};
  q.ProtoVersion = 6;
  q.AppletVersion = kAppletVersion;
  bus::File file;
  file.Type = static_cast<bus::FileType>(f.File.Type);
  file.Version = f.File.Version;
  file.Header = f.File.Header;
  file.Body = f.File.Body;
  file.CryptoParamSet = f.File.CryptoParamSet;
  file.Tag = f.File.Tag;
  if (auto encoded = f.File.Encode()) file.TlvEncodedFile = std::move(*encoded);
  q.File = std::move(file);
  q.DHkey = dhkey;
  q.Seed = seed;
  q.CardPublicKey = Bytes(testkeys::DrivePublicKey.begin(), testkeys::DrivePublicKey.end());
  q.KeyType = kKeyType;
  return q;
}

// Returns one line per problem, so an empty list means that each expected file was found and no
// error report was.
std::vector<std::string> CheckStored(const std::string& storage, std::span<const Prepared> requests) {
  namespace fs = std::filesystem;
  std::vector<std::string> problems;
  std::set<std::string> stored;
  const fs::path errorsDir = fs::path(storage) / "errors";
  std::error_code ec;
  // The error_code forms end the walk instead of throwing. A missing directory gives no entries,
  // and the failure is reported after the loop.
  for (auto it = fs::recursive_directory_iterator(storage, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const fs::path& p = it->path();
    const auto rel = p.lexically_relative(errorsDir);
    // Tells whether the file lies under errors: errors/a.txt gives "a.txt" and is reported, while
    // x/b.pr5 gives "../x/b.pr5" and counts as stored.
    if (!rel.empty() && *rel.begin() != "..") {
      problems.push_back("error report " + p.string() + ": " + [&] {
        std::ifstream in(p);
        std::string first;
        std::getline(in, first);
        return first;
      }());
      continue;
    }
    // Just the file name is kept, so the check does not depend on the directory layout.
    stored.insert(p.filename().string());
  }
  if (ec) problems.push_back("cannot walk " + storage + ": " + ec.message());
  std::set<std::string> sent;
  for (const Prepared& r : requests) {
    for (const SentFile& f : r.Files) {
      // A name that occurs again is checked once, so one missing file is not reported twice.
      if (!sent.insert(f.StoredName).second) continue;
      if (!stored.contains(f.StoredName)) problems.push_back("not stored: " + f.StoredName + " (" + r.Describe() + ")");
      // Each stored file is expected to have a companion with ".json" added to its full name.
      if (!stored.contains(f.StoredName + ".json")) problems.push_back("not stored: " + f.StoredName + ".json");
    }
  }
  return problems;
}

}  // namespace quorvel::sender::load
