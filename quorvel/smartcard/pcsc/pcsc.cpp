/*
 * Turns each client method into one exchange with the daemon. Message packs header and record,
 * Request writes them and reads the reply back into the same record, and the method then checks
 * its rv. Only Transmit reads further, because its answer follows the record. A non-zero rv leaves
 * the connection usable since the reply was read in full, whereas a stream error inside an
 * exchange closes it and sets fd_ to -1, which Request tests first. Reader decodes single records
 * of the table that SyncReaders fetches.
 */
#include "quorvel/smartcard/pcsc/pcsc.h"

#include <unistd.h>

#include <cstring>

#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/netio/net.h"
#include "orvane/common/lib/smartcard/smartcard.h"

namespace quorvel::smartcard::pcsc {
namespace {

namespace format = ::orvane::common::lib::format;
namespace netio = ::orvane::common::lib::netio;
namespace sc = ::orvane::common::lib::smartcard;

// A view, not a copy: the object must outlive the span, and its memory layout is what goes over
// the wire.
template <class T>
std::span<const std::uint8_t> AsBytes(const T& v) {
  return {reinterpret_cast<const std::uint8_t*>(&v), sizeof(T)};
}
template <class T>
std::span<std::uint8_t> AsWritableBytes(T& v) {
  return {reinterpret_cast<std::uint8_t*>(&v), sizeof(T)};
}

// Header and record as one buffer, so that a request goes out in one piece.
template <class R>
std::vector<std::uint8_t> Message(wire::Command command, const R& record, std::uint32_t size = sizeof(R)) {
  // The size covers the record only. Transmit appends its command bytes later and announces them
  // through the record's own send length.
  const wire::Header h{size, command};
  std::vector<std::uint8_t> out;
  out.reserve(sizeof h + sizeof(R));
  auto hb = AsBytes(h);
  auto rb = AsBytes(record);
  out.insert(out.end(), hb.begin(), hb.end());
  out.insert(out.end(), rb.begin(), rb.end());
  return out;
}

}  // namespace

std::string Reader::Name() const {
  const char* p = state.readerName;
  // A name that fills the field has no zero byte, so the bound keeps the scan inside it.
  return std::string(p, strnlen(p, wire::kMaxReaderName));
}

bool Reader::IsCardPresent() const {
  const std::uint32_t want = wire::kStatePresent | wire::kStatePowered;
  // Comparing with the whole mask demands both bits: with 0x04 and 0x10 the mask is 0x14, so a
  // state of 0x04 fails and 0x34 passes.
  return (state.readerState & want) == want;
}

errors::Result<std::vector<std::uint8_t>> Reader::ATR() const {
  // The length comes from the daemon, so it is checked before it is used to form the end pointer.
  if (state.cardAtrLength > wire::kMaxATR) {
    return errors::Errorf("bad ATR length %d of reader '%v', at most %d", state.cardAtrLength, Name(),
                          wire::kMaxATR);
  }
  return std::vector<std::uint8_t>(state.cardAtr, state.cardAtr + state.cardAtrLength);
}

std::string Reader::String() const {
  std::string s = Name() + "\n";
  s += format::Sprintf("- Event Counter:  %d\n", state.eventCounter);
  s += format::Sprintf("- Reader State:   %x (", state.readerState);
  static constexpr std::pair<std::uint32_t, const char*> kBits[] = {
      {wire::kStateSpecific, " SPECFIC"}, {wire::kStateNegotiable, " NEGOTIABLE"}, {wire::kStatePowered, " POWERED"},
      {wire::kStateSwallowed, " SWALLOWED"}, {wire::kStatePresent, " PRESENT"},  {wire::kStateAbsent, " ABSENT"},
      {wire::kStateUnknown, " UNKOWN"},
  };
  // Each bit is tested on its own, and the table fixes the order of the names: state 0x14 prints
  // as "14 ( POWERED PRESENT )".
  for (const auto& [bit, name] : kBits) {
    if (state.readerState & bit) s += name;
  }
  s += " )\n";
  s += format::Sprintf("- Reader Sharing: %d\n", state.readerSharing);
  s += format::Sprintf("- Card ATR Len:   %d\n", state.cardAtrLength);
  s += "- Card ATR:       ";
  // Clamped instead of refused, so a record that ATR() rejects can still be printed; the line
  // above shows the raw length.
  const std::uint32_t n = std::min<std::uint32_t>(state.cardAtrLength, wire::kMaxATR);
  for (std::uint32_t i = 0; i < n; ++i) s += format::Sprintf("%02x", state.cardAtr[i]);
  s += format::Sprintf("\n- Card Protocol:  %08x\n", state.cardProtocol);
  return s;
}

PCSCLiteClient::PCSCLiteClient(int fd) : fd_(fd), stream_(fd) {}

PCSCLiteClient::~PCSCLiteClient() { Close(); }

// Can be called repeatedly. The stream is reset along with fd_, so that later reads and writes do
// not reach a descriptor number the system may have handed out again.
void PCSCLiteClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  stream_ = netio::FdStream(-1);
}

// Sets a fixed point in time, not a pause allowed per read: everything done on the stream until
// the next call shares it.
void PCSCLiteClient::StartDeadline() {
  stream_.SetDeadline(netio::FdStream::Clock::now() + RequestTimeout);
}

// Unlike Request, this and Write hand back the stream's result without closing the connection on
// an error.
codec::IOResult PCSCLiteClient::Read(std::span<std::uint8_t> b) {
  StartDeadline();
  return stream_.Read(b);
}

codec::IOResult PCSCLiteClient::Write(std::span<const std::uint8_t> b) {
  StartDeadline();
  return stream_.Write(b);
}

// Starts no deadline of its own; it runs on what is left of the one set by Request.
errors::Result<> PCSCLiteClient::ReadExact(std::span<std::uint8_t> b) {
  auto [n, err] = codec::ReadFull(stream_, b);
  if (!err.IsNil()) {
    Close();  // whatever came of the reply is lost: the stream is out of step
    return err;
  }
  return {};
}

errors::Result<> PCSCLiteClient::Request(std::span<const std::uint8_t> head, std::span<std::uint8_t> reply) {
  if (fd_ < 0) return errors::Errorf("connection to PCSCD is closed");
  StartDeadline();
  // Part of the request may already have gone out, so the connection cannot be used for another
  // one.
  if (auto [n, err] = stream_.Write(head); !err.IsNil()) {
    Close();
    return err;
  }
  return ReadExact(reply);
}

errors::Result<std::uint32_t> PCSCLiteClient::EstablishContext(std::uint32_t scope) {
  wire::EstablishContext r{scope, 0, 0};
  // Message has copied the record by the time the reply overwrites it, so r can serve both
  // directions.
  TRY(Request(Message(wire::kEstablishContext, r), AsWritableBytes(r)));
  if (r.rv != 0) return errors::Errorf("can't establish context: %s", sc::PCSCErrorString(r.rv));
  return r.context;
}

errors::Result<> PCSCLiteClient::ReleaseContext(std::uint32_t context) {
  wire::ReleaseContext r{context, 0};
  TRY(Request(Message(wire::kReleaseContext, r), AsWritableBytes(r)));
  if (r.rv != 0) return errors::Errorf("can't release context: %s", sc::PCSCErrorString(r.rv));
  return {};
}

errors::Result<int> PCSCLiteClient::SyncReaders() {
  const wire::Header h{0, wire::kGetReadersState};
  // Filled locally first, so a failed exchange leaves readers_ and reader_count_ untouched.
  std::array<wire::ReaderState, wire::kMaxReaders> table;
  TRY(Request(AsBytes(h), AsWritableBytes(table)));
  int count = 0;
  for (std::size_t i = 0; i < wire::kMaxReaders; ++i) {
    readers_[i].state = table[i];
    // Counts only an unbroken run from the start: with names at 0, 1 and 3 the count is 2 when i
    // reaches 3, so the last one is left out. Every record is copied all the same.
    if (count == static_cast<int>(i) && table[i].readerName[0] != '\0') ++count;
  }
  reader_count_ = count;
  return count;
}

errors::Result<std::vector<const Reader*>> PCSCLiteClient::ListReaders() {
  const int n = TRY(SyncReaders());
  std::vector<const Reader*> out;
  // These point into the client's own table, so they must not outlive the client, and the next
  // sync overwrites what they show.
  for (int i = 0; i < n; ++i) out.push_back(&readers_[i]);
  return out;
}

errors::Result<PCSCLiteClient::Connection> PCSCLiteClient::CardConnect(std::uint32_t context,
                                                                       std::string_view readerName,
                                                                       std::uint32_t shareMode,
                                                                       std::uint32_t preferredProtocols) {
  // Zeroed so that a short name is padded and terminated. A name of kMaxReaderName bytes or more
  // fills the field with no terminator.
  wire::Connect r{};
  r.context = context;
  if (!readerName.empty()) std::memcpy(r.readerName, readerName.data(), std::min(readerName.size(), wire::kMaxReaderName));
  r.shareMode = shareMode;
  r.preferredProtocols = preferredProtocols;
  TRY(Request(Message(wire::kConnect, r), AsWritableBytes(r)));
  if (r.rv != 0) return errors::Errorf("cant connect to card: %s", sc::PCSCErrorString(r.rv));
  return Connection{r.card, r.activeProtocol};
}

errors::Result<> PCSCLiteClient::CardDisconnect(std::int32_t card) {
  wire::Disconnect r{card, wire::kResetCard, 0};
  TRY(Request(Message(wire::kDisconnect, r), AsWritableBytes(r)));
  if (r.rv != 0) return errors::Errorf("cant disconnect from card: %s", sc::PCSCErrorString(r.rv));
  return {};
}

errors::Result<std::size_t> PCSCLiteClient::Transmit(std::int32_t card, std::uint32_t protocol,
                                                     std::span<const std::uint8_t> command,
                                                     std::span<std::uint8_t> recv) {
  // The receive length goes out as the room in recv and comes back as the length of the answer.
  wire::Transmit r{card,
                   protocol,
                   wire::kPciLength,
                   static_cast<std::uint32_t>(command.size()),
                   wire::kRecvPciProtocol,
                   wire::kPciLength,
                   static_cast<std::uint32_t>(recv.size()),
                   0};
  auto msg = Message(wire::kTransmit, r);
  msg.insert(msg.end(), command.begin(), command.end());
  TRY(Request(msg, AsWritableBytes(r)));
  if (r.rv != 0) return errors::Errorf("transmission failed: %s", sc::PCSCErrorString(r.rv));
  // Must come before recv.first, which requires a length within the span. The answer is still
  // unread in the stream, so the connection has to be closed.
  if (r.recvLength > recv.size()) {
    Close();
    return errors::Errorf("transmission failed: answer of %d bytes exceeds the %d-byte receive buffer", r.recvLength,
                          recv.size());
  }
  // Second part of the reply, under the same deadline. For an answer of 90 00 the record says 2,
  // two bytes are read and 2 is returned, however large recv is.
  TRY(ReadExact(recv.first(r.recvLength)));
  return static_cast<std::size_t>(r.recvLength);
}

// SocketPath and RequestTimeout are read at each call. The cause of a failed dial is replaced by
// the fixed message; on success the client owns the descriptor.
errors::Result<std::unique_ptr<PCSCLiteClient>> PCSCLiteConnect() {
  auto fd = netio::DialUnix(SocketPath, RequestTimeout);
  if (!fd) return errors::Errorf("can't connect to PCSCD");
  return std::make_unique<PCSCLiteClient>(*fd);
}

}  // namespace quorvel::smartcard::pcsc
