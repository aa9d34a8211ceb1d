// Load of the operator side by concurrent devices: prepared format-6 requests, the driver that
// sends them over many connections, and the checks of the answers and of the stored files.
//
// Preparation (MakeFiles, MakeRequests) happens before any timing. The files are real drive
// files: receipts registered on the emulated drive in process (emulator library, test keys),
// each read back as the drive's receipt file, and closed Z-reports read back as the drive's
// Z-report files; every one is acknowledged on the drive with the operator's frame right after,
// so the drive never fills. A drive closes at most 32 Z-reports in its life, so the Z-reports
// come from a row of fresh emulated drives, each one's clock going on from the last one's (all
// have the same terminal id; no two files of a kind share a name). Each file becomes the sync client's own item (quorvel/sender's
// `ReceiptSyncItem`, `ZReportSyncItem`), and a request of M items of one kind is framed once,
// as `Message6`, the way the sync client frames it (`Request::Frame`):
//
//   kind          item                                   type/version   stored as
//   full receipt  receipt file + enciphered v20 body     1 / 20         <tid>-0400-<seq, 16>.pr5
//   receipt file  receipt file alone                     3 / 2          <tid>-0400-<seq, 16>.sr5
//   Z-report      Z-report file                          2 / 2          <tid>-0400-<close time hex>.zr5
//
// The operator side must know the emulated drive's public key and pair it with the operator's
// test key (the test server's state stub and key service do).
//
// The driver (Drive) opens `connections` concurrent device connections, each sending one
// request per connection as devices do (connect, one frame in one send, one answer frame,
// close), for a fixed time, taking the prepared requests in turn, and checks every answer
// (CheckAnswer): a valid format-6 response with StatusCode 0 and exactly one acknowledgement of
// Status 0 per file, each naming the file's terminal id and number in its header. Any other
// answer is a failure of the run, kept with the request that got it.
//
// Thread safety: prepared records are read-only once made and may be shared by any number of
// threads; MakeFiles runs the emulated drive and is for one thread at a time (the emulator's
// budgets are process-wide).
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "orvane/bus/bus/records.h"
#include "orvane/common/lib/codec/terminal_id.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/gw/message/frame.h"
#include "orvane/gw/message/message6/message6.h"
#include "quorvel/sender/sender.h"

namespace quorvel::sender::load {

namespace errors = ::orvane::common::lib::errors;
namespace codec = ::orvane::common::lib::codec;
namespace message = ::orvane::gw::message;
namespace message6 = ::orvane::gw::message::message6;
namespace bus = ::orvane::bus::bus;

using Bytes = std::vector<std::uint8_t>;

enum class Kind { FullReceipt, ReceiptFile, ZReport };
inline constexpr Kind kKinds[] = {Kind::FullReceipt, Kind::ReceiptFile, Kind::ZReport};
// "full receipt v20", "receipt file v2", "Z-report v2".
std::string String(Kind k);

// One drive file as the sync client sends it, and what the operator answers and stores for it.
struct SentFile {
  load::Kind Kind = load::Kind::FullReceipt;
  message6::File File;       // the request file (the item's GetFile)
  Bytes AckHeader;           // the acknowledgement header expected: terminal id and number
  std::string StoredName;    // the device file's name in the storage tree
};

// The files of one emulated drive, `per_kind` of each kind, all acknowledged on the drive.
struct Files {
  codec::TerminalID TerminalID;
  std::vector<SentFile> Of[3];  // by Kind
};
errors::Result<Files> MakeFiles(int per_kind);

// One prepared request: M files of one kind, framed once.
struct Prepared {
  load::Kind Kind = load::Kind::FullReceipt;
  int Index = 0;                 // among the prepared requests
  std::vector<SentFile> Files;
  message::EncodedFrame Frame;   // the bytes sent, as they are, on every connection
  // "request 3: 10 x full receipt v20, terminal AB..., numbers 11..20".
  std::string Describe() const;
};

// Up to `per_kind` requests of `m` files for each kind (fewer when the files run out; at least
// one when a kind has `m` files), kinds in turn: full receipt, receipt file, Z-report, ...
errors::Result<std::vector<Prepared>> MakeRequests(const Files& files, int m, int per_kind);

// Checks one answer frame for `request` (the whole frame as received).
errors::Result<void> CheckAnswer(const Prepared& request, const message::Message6& answer);

// What a load run saw.
struct Outcome {
  long Requests = 0;                 // answered and checked good
  long Files = 0;                    // files of those requests
  long Failed = 0;                   // requests without a good answer
  std::vector<double> LatenciesMs;   // of the good requests, in order of completion per thread
  std::vector<std::string> Failures; // the first failures, each with its request
  double Seconds = 0;                // wall time of the run
  std::size_t Taken = 0;             // requests[0, Taken) were sent at least once
};

// One exchange as a device makes it: connect, one frame in one send, one answer frame, close;
// the connect is bounded by `timeout`, and so are the send and the answer together.
errors::Result<message::Message6> Exchange(const std::string& address, const message::EncodedFrame& frame,
                                           std::chrono::milliseconds timeout);

// Runs `connections` concurrent devices against `address` for `duration` (every connection's
// exchange is bounded by `io_timeout`), taking `requests` in turn; ends when every device has
// finished its last exchange. At most `keep_failures` failure texts are kept.
Outcome Drive(const std::string& address, int connections, std::chrono::milliseconds duration,
              std::span<const Prepared> requests, std::chrono::milliseconds io_timeout = std::chrono::seconds(30),
              std::size_t keep_failures = 20);

// The operator's processor request for one sent file, as the API service makes it for the test
// server's drive state (applet 0x0400, key type 9) and the operator's shared key and seed.
bus::ProcessFileRequest ProcessorRequest(const codec::TerminalID& tid, const SentFile& f, const Bytes& dhkey,
                                         const Bytes& seed);

// The problems of a storage tree after a run of `requests`: every distinct file sent missing
// from the tree (its name anywhere below `storage`), and every file under `storage`/errors.
std::vector<std::string> CheckStored(const std::string& storage, std::span<const Prepared> requests);

}  // namespace quorvel::sender::load
