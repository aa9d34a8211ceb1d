/*
 * Runs a scripted TCP server on one task, and a handler that plays the operator by checking the
 * files it gets and acknowledging them. Start opens the listener and a wake pipe and launches Run,
 * which passes accepted connections to Serve one by one; Serve records the request, calls the
 * handler and writes its reply. The destructor ends whatever wait the task is in through the pipe.
 * Operator::Handle sends each file through HandleFile. Recorded requests and file outcomes sit
 * behind mutexes, since they may be read while the task runs.
 */
#include "quorvel/sender/fakeoperator/fakeoperator.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>


#include "orvane/common/lib/bcd/bcd.h"
#include "orvane/common/lib/bcd/packed_time.h"
#include "orvane/common/lib/codec/ack_frame.h"
#include "orvane/common/lib/codec/fiscal_sign.h"
#include "orvane/common/lib/codec/public_key.h"
#include "orvane/common/lib/crypter/crypter0300/crypter.h"
#include "orvane/common/lib/crypter/crypter0300/uzdst_verifier.h"
#include "orvane/common/lib/crypto/uzdst/signature/uzdst10922009a2/uzdst10922009a2.h"
#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/receipt/receipt20/receipt_codec.h"
#include "orvane/common/lib/shortreceipt/shortreceipt0400/short_receipt_file.h"
#include "orvane/common/lib/tlv/tlv.h"
#include "orvane/common/lib/zreport/zreport0400/zreport_file.h"
#include "orvane/common/lib/testkeys/testkeys.h"
#include "orvane/common/lib/netio/net.h"
#include "orvane/test-server/service/key_service.h"

namespace quorvel::sender::fakeoperator {
namespace {

namespace bcd = ::orvane::common::lib::bcd;
namespace codec = ::orvane::common::lib::codec;
namespace crypter = ::orvane::common::lib::crypter::crypter0300;
namespace gost = ::orvane::common::lib::crypto::uzdst::signature::uzdst10922009a2;
namespace service = ::orvane::test_server::service;
namespace format = ::orvane::common::lib::format;
namespace netio = ::orvane::common::lib::netio;
namespace receipt20 = ::orvane::common::lib::receipt::receipt20;
namespace shortreceipt = ::orvane::common::lib::shortreceipt::shortreceipt0400;
namespace testkeys = ::orvane::common::lib::testkeys;
namespace tlv = ::orvane::common::lib::tlv;
namespace zreport = ::orvane::common::lib::zreport::zreport0400;

// Limit for reading one request, so that a broken client cannot stop the server.
constexpr auto kReadLimit = std::chrono::seconds(10);

}  // namespace

Reply Reply::Status(std::uint8_t code, std::size_t files, std::uint8_t ack) {
  message6::Response r;
  r.StatusInfo = message6::StatusInfo{.StatusCode = code};
  // Status(0, 3) gives three acknowledgements, Status(101, 3) gives none.
  if (code == 0 || code == 1) {
    for (std::size_t i = 0; i < files; ++i) r.AckFiles.push_back(message6::AckFile{.Status = ack});
  }
  return Of(std::move(r));
}

// ---- server ----

errors::Result<std::unique_ptr<Server>> Server::Start(Handler handler) {
  const int fd = TRY(netio::ListenTCP("127.0.0.1:0"));
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    ::close(fd);
    return errors::Errorf("pipe: %v", std::strerror(errno));
  }
  // Port 0 let the kernel choose, so the address is known only once the socket listens.
  std::string address = netio::LocalAddr(fd);
  // From here the Server owns the three descriptors and its destructor closes them. Plain `new` is
  // used because make_unique cannot reach the private constructor.
  std::unique_ptr<Server> s(new Server(fd, wake[0], wake[1], std::move(address), std::move(handler)));
  // Started after construction, so the task never sees a half-built object. The raw pointer stays
  // valid when the unique_ptr moves to the caller, as the object itself stays in place.
  s->task_ = std::thread([p = s.get()] { p->Run(); });
  return s;
}

Server::Server(int listener, int wake_read, int wake_write, std::string address, Handler handler)
    : listener_(listener),
      wake_read_(wake_read),
      wake_write_(wake_write),
      address_(std::move(address)),
      handler_(std::move(handler)) {}

// The order matters: wake, join, then close. Closing before the join would leave the task polling
// descriptors whose numbers may already be reused. The wake byte is never read, so the pipe stays
// readable and later waits return false too; a silent connection and then the accept loop both end
// on the one byte.
Server::~Server() {
  const char b = 1;
  (void)!::write(wake_write_, &b, 1);
  if (task_.joinable()) task_.join();
  ::close(listener_);
  ::close(wake_read_);
  ::close(wake_write_);
}

std::vector<Received> Server::Requests() const {
  std::lock_guard<std::mutex> g(mu_);
  return requests_;
}

bool Server::WaitReadable(int fd) {
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    const int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // The pipe is looked at first, so stopping wins over a connection or data that is ready at the
    // same time.
    if (n < 0 || (p[1].revents & POLLIN) != 0) return false;
    // Any event counts, hang-up and error included, so that the accept or recv that follows meets
    // the condition instead of this loop polling it forever.
    if (p[0].revents != 0) return true;
  }
}

void Server::Run() {
  while (WaitReadable(listener_)) {
    auto fd = netio::AcceptTCP(listener_);
    // A failed accept is skipped and does not end the server.
    if (!fd) continue;
    // Counted before reading, so connections that never send a whole frame are included and the
    // count may exceed the recorded requests.
    ++connections_;
    Serve(*fd);
    ::close(*fd);
  }
}

void Server::Serve(int fd) {
  netio::FdStream stream(fd);
  stream.SetDeadline(netio::FdStream::Clock::now() + kReadLimit);
  Received got;
  // An unreadable frame, or one not complete within the limit, is neither recorded nor shown to
  // the handler; the connection is just closed.
  if (auto [n, err] = got.Frame.Read(stream, -1, false); !err.IsNil()) return;
  if (got.Frame.TlvTag == message::RequestTag) {
    if (auto tvs = tlv::Decode(got.Frame.TlvBody)) {
      tlv::UTags unknown;
      // Decoded needs the request tag, a TLV body, a successful unmarshal and an empty validation
      // list. Otherwise the request is still recorded, and the handler decides how to refuse it.
      got.Decoded = got.Request.UnmarshalTLV(*tvs, message::RequestTag, unknown).has_value() &&
                    got.Request.Validate().empty();
    }
  }
  {
    // Recorded before the handler answers, so a client that has its reply will find its request in
    // Requests(). The lock is released first, so a handler may call Requests() itself.
    std::lock_guard<std::mutex> g(mu_);
    requests_.push_back(got);
  }
  Reply reply = handler_(got);
  switch (reply.What) {
    case Reply::Kind::Response: {
      codec::BufferWriter body;
      reply.Response.Write(body);
      message::Message6 frame;
      frame.Version = reply.Version;
      frame.TlvTag = reply.Tag;
      frame.TlvBody = std::move(body.Bytes);
      frame.Write(stream);
      return;
    }
    case Reply::Kind::Raw:
      stream.Write(reply.Raw);
      return;
    case Reply::Kind::Silent: {
      // Until the client hangs up (or the server stops).
      std::uint8_t b[256];
      // The limit set on entry covers the request; the silence lasts as long as the client stays.
      stream.SetReadDeadline(netio::FdStream::Clock::time_point::max());
      while (WaitReadable(fd)) {
        // Incoming bytes are thrown away; 0 means the client hung up, and a negative result also
        // ends the wait.
        if (::recv(fd, b, sizeof b, 0) <= 0) return;
      }
      return;
    }
    case Reply::Kind::HangUp:
      return;
  }
}

// ---- operator ----

errors::Result<std::unique_ptr<Operator>> Operator::New() {
  // The shared key and seed come from the test server's key service, as the operator's API
  // services take them; the drive public key is the one of its fixed drive state.
  service::FmStateHandler states;
  const auto state = TRY(states.HandleStateInfo(""));
  service::KeyService keys;
  auto dh = TRY(keys.GenerateDHKey(state.PublicKey, state.ServerKeyID));
  auto op = std::make_unique<Operator>();
  op->SharedKey = std::move(dh.DHkey);
  op->Seed = std::move(dh.Seed);
  auto curve = TRY(gost::NewCurveFromParams(gost::TestParamSet()));
  auto pub = TRY(codec::ToPublicKey(testkeys::DrivePublicKey, curve));
  op->verifier_ = std::make_unique<crypter::UzdstSignatureVerifier>(std::move(pub));
  return op;
}

std::vector<FileOutcome> Operator::Files() const {
  std::lock_guard<std::mutex> g(mu_);
  return files_;
}

Reply Operator::Handle(const Received& r) {
  // Tested ahead of Refusal, so an undecodable request gets 101 even when another refusal is set.
  if (!r.Decoded) return Reply::Status(101, 0);
  if (Refusal) return Reply::Of(message6::Response{.StatusInfo = *Refusal});
  message6::Response resp;
  resp.StatusInfo = message6::StatusInfo{};
  // One acknowledgement per file, in request order. A refused file does not stop the ones after
  // it.
  for (const auto& f : r.Request.Files) resp.AckFiles.push_back(HandleFile(r.Request.TerminalID, f));
  return Reply::Of(std::move(resp));
}

// Records the outcome and builds the acknowledgement in one step, so a refused file shows up in
// Files() with the same reason the client receives. The outcome is taken by value, with what the
// caller had already filled in.
message6::AckFile Operator::Refuse(FileOutcome o, std::string why) {
  o.Status = 1;
  o.Note = why;
  {
    std::lock_guard<std::mutex> g(mu_);
    files_.push_back(o);
  }
  return message6::AckFile{.Status = 1, .Header = Bytes(why.begin(), why.end())};
}

message6::AckFile Operator::HandleFile(const codec::TerminalID& tid, const message6::File& f) {
  FileOutcome o{.Type = f.Type};
  // The file key is the first half-block of the shared key, bytes 0 to 15; SharedKey must hold at
  // least 16 bytes here.
  const std::span<const std::uint8_t> fileKey = std::span(SharedKey).first(16);
  message6::AckFile ack;
  switch (f.Type) {
    case 201: {
      auto body = codec::MakeServerSyncState0400(SharedKey, tid, f.Header, Unlock, false, false, UpdateTime, false,
                                                 false, false);
      if (!body) return Refuse(o, body.error().Text());
      ack.Body = std::move(*body);
      break;
    }
    case 200: {
      // Bytes 0 to 7 are the sequence number in BCD, 8 to 15 the packed time and 16 to 21 the
      // fiscal sign. The check keeps the fixed offsets below in range.
      if (f.Header.size() != 22) return Refuse(o, "bad refund header size");
      bcd::BCD8 seq;
      std::copy_n(f.Header.begin(), 8, seq.begin());
      auto when = bcd::UnpackTime(std::span(f.Header).subspan(8, 8));
      if (!when) return Refuse(o, when.error().Text());
      const auto sign = codec::MakeFiscalSign(Seed, tid, seq, *when);
      o.ReceiptSeq = seq.ToLong();
      // The sign is computed afresh from the seed, terminal id, number and time, so a change in
      // one of them no longer matches. An accepted check is acknowledged without a body.
      if (!std::equal(sign.Sign.begin(), sign.Sign.end(), f.Header.begin() + 16)) return Refuse(o, "unknown receipt");
      break;
    }
    case 1:
    case 3:
    case 4:
    case 5: {
      auto tvs = tlv::Decode(f.Header);
      // The header must be exactly one record with the receipt tag; anything beside it is refused.
      if (!tvs || tvs->size() != 1 || tvs->front().Tag != 0xA5) return Refuse(o, "bad receipt file");
      tlv::UTags unknown;
      auto file = shortreceipt::UnmarshalTLV(tvs->front().TVs, 0xA5, unknown);
      if (!file) return Refuse(o, file.error().Text());
      // Taken before the signature is checked, so that a later refusal still names the receipt.
      o.ReceiptSeq = file->ReceiptSeq;
      auto info = file->DecryptVerify(fileKey, *verifier_);
      if (!info) return Refuse(o, info.error().Text());
      // An empty body means the receipt file was sent alone, and its signature suffices. Otherwise
      // the hash ties the deciphered body to the verified info before it is decoded.
      if (!f.Body.empty()) {
        auto plain = crypter::Decrypt(info->CipherKey, f.Body);
        if (!plain) return Refuse(o, plain.error().Text());
        if (receipt20::CalcHash(*plain) != info->ItemsHash) return Refuse(o, "receipt body hash differs from ItemsHash");
        if (!receipt20::DecodeReceipt(*plain)) return Refuse(o, "receipt body does not decode");
      }
      // The number acknowledged comes from the verified info, not from the file's outer field.
      auto body = codec::MakeServerAckMessageReceipt0400(SharedKey, tid, bcd::NewBCD8fromLong(info->ReceiptSeq), false,
                                                         false, false);
      if (!body) return Refuse(o, body.error().Text());
      ack.Body = std::move(*body);
      break;
    }
    case 2: {
      auto tvs = tlv::Decode(f.Header);
      if (!tvs || tvs->size() != 1 || tvs->front().Tag != 0xA4) return Refuse(o, "bad zreport file");
      tlv::UTags unknown;
      auto file = zreport::UnmarshalTLV(tvs->front().TVs, 0xA4, unknown);
      if (!file) return Refuse(o, file.error().Text());
      auto info = file->DecryptVerify(fileKey, *verifier_);
      if (!info) return Refuse(o, info.error().Text());
      // A Z-report is acknowledged by its close time, where a receipt uses its number.
      auto body = codec::MakeServerAckMessageZReport0400(SharedKey, tid, info->CloseTimeRaw, false, false);
      if (!body) return Refuse(o, body.error().Text());
      ack.Body = std::move(*body);
      break;
    }
    default:
      return Refuse(o, format::Sprintf("file type %v is not supported", f.Type));
  }
  {
    // Accepted files alone get here, with Status still 0; refused ones were recorded in Refuse.
    std::lock_guard<std::mutex> g(mu_);
    files_.push_back(o);
  }
  return ack;
}

}  // namespace quorvel::sender::fakeoperator
