// A small operator server for tests: format-6 requests over TCP on the loopback interface.
//
// `Server` listens on 127.0.0.1 at a free port and serves one connection at a time on a task of
// its own: it reads one request frame, records it, asks its handler what to answer and answers
// (a response frame, raw bytes, silence until the client hangs up, or an immediate hang-up).
//
// `Operator` is the handler of the end-to-end tests: an operator that shares the emulated
// drive's test keys (orvane/common/lib/testkeys) and answers like the real one
// would, with frames made by the codec's builders:
//
//   201 sync state      a sync frame for the drive's challenge that unlocks the drive and has
//                       it adopt the operator's time (acknowledgement body)
//   200 refund check    status 0 when the fiscal sign in the request is the one the operator
//                       computes for terminal id, sequence number and time, else 1
//   1, 3, 4, 5 receipt  the receipt file's signature is verified and its info deciphered; a
//                       full receipt's body is deciphered with the info's cipher key and its
//                       hash compared with the info's; accepted files get the drive's receipt
//                       acknowledgement, refused ones status 1 with the reason as header
//   2 Z-report          verified likewise; the Z-report acknowledgement for its close time
//
// Thread safety: `Server` records under its own lock; its accessors may be called from any
// thread. `Operator::Handle` runs on the server's task; `Files` locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvane/common/lib/codec/terminal_id.h"
#include "orvane/common/lib/crypter/crypter0300/uzdst_verifier.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/gw/message/frame.h"
#include "orvane/gw/message/message6/message6.h"

namespace quorvel::sender::fakeoperator {

namespace errors = ::orvane::common::lib::errors;
namespace message = ::orvane::gw::message;
namespace message6 = ::orvane::gw::message::message6;

using Bytes = std::vector<std::uint8_t>;

// One request as the server read it.
struct Received {
  message::Message6 Frame;
  // The decoded request; `Decoded` false when the frame's value is not a request.
  message6::Request Request;
  bool Decoded = false;
};

// What the server answers to one request.
struct Reply {
  enum class Kind { Response, Raw, Silent, HangUp };
  Kind What = Kind::Response;
  message6::Response Response;  // Response: written in a frame of `Version` and `Tag`
  std::uint8_t Version = 6;
  std::uint8_t Tag = message::ResponseTag;
  Bytes Raw;  // Raw: these bytes as they are

  static Reply Of(message6::Response r) { return Reply{.Response = std::move(r)}; }
  // A response with status code `code`. As the operator answers: with code 0 or 1 (files
  // taken) one acknowledgement of status `ack` per file, with any other code (the request
  // refused as a whole) the status alone.
  static Reply Status(std::uint8_t code, std::size_t files, std::uint8_t ack = 0);
  static Reply RawBytes(Bytes b) { return Reply{.What = Kind::Raw, .Raw = std::move(b)}; }
  // Reads nothing more and answers nothing until the client closes the connection.
  static Reply Silence() { return Reply{.What = Kind::Silent}; }
  static Reply HangUp() { return Reply{.What = Kind::HangUp}; }
};

using Handler = std::function<Reply(const Received&)>;

class Server {
 public:
  // Listens on 127.0.0.1 with a free port and starts serving.
  static errors::Result<std::unique_ptr<Server>> Start(Handler handler);
  // Stops serving: the listener closes, a silent connection is dropped, the task is joined.
  ~Server();

  // "127.0.0.1:<port>".
  const std::string& Address() const { return address_; }
  // The requests read so far, in order.
  std::vector<Received> Requests() const;
  // Connections accepted so far.
  int Connections() const { return connections_.load(); }

 private:
  Server(int listener, int wake_read, int wake_write, std::string address, Handler handler);
  void Run();
  void Serve(int fd);
  // Waits until fd is readable; false when the server stops first.
  bool WaitReadable(int fd);

  int listener_;
  int wake_read_;
  int wake_write_;
  std::string address_;
  Handler handler_;
  mutable std::mutex mu_;
  std::vector<Received> requests_;
  std::atomic<int> connections_{0};
  std::thread task_;
};

// The outcome of one file the operator handled.
struct FileOutcome {
  std::uint8_t Type = 0;
  std::uint8_t Status = 0;
  std::uint64_t ReceiptSeq = 0;  // receipts
  std::string Note;              // why a file was refused
};

class Operator {
 public:
  // The operator of the emulated drive's test keys: shared key and seed from the test
  // server's key service.
  static errors::Result<std::unique_ptr<Operator>> New();

  Reply Handle(const Received& r);
  // Every file handled so far, in order.
  std::vector<FileOutcome> Files() const;

  // The 64-byte shared key and the 32-byte fiscal-sign seed of the drive.
  Bytes SharedKey;
  Bytes Seed;
  // What the sync frame asks of the drive (set before use).
  bool Unlock = true;
  bool UpdateTime = true;
  // When set (before use), every request is refused with this status and no acknowledgements,
  // as the operator refuses an unknown, locked or too old drive (2, 10, 11), a failed
  // processing (2) or, at its gateway, a malformed message (100 to 104).
  std::optional<message6::StatusInfo> Refusal;

 private:
  message6::AckFile HandleFile(const ::orvane::common::lib::codec::TerminalID& tid, const message6::File& f);
  message6::AckFile Refuse(FileOutcome o, std::string why);

  // Checks the drive's signatures.
  std::unique_ptr<::orvane::common::lib::crypter::crypter0300::SignatureVerifier> verifier_;
  mutable std::mutex mu_;
  std::vector<FileOutcome> files_;
};

}  // namespace quorvel::sender::fakeoperator
