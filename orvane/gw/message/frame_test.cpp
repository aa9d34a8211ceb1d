/*
 * Checks the frame codec from both directions: written bytes against fixed hex frames and a
 * separate bitwise CRC, and reads against whole, cut and altered input. Small helpers build wire
 * bytes, and Frame runs Write into memory. FailingWriter and PieceReader replace real streams
 * where a test needs a write to stop midway or a read to arrive in pieces while the memory held is
 * measured. The last two tests use a local socket pair, with both peers in the one test, to cover
 * deadlines and a closed peer.
 */
#include "orvane/gw/message/frame.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "orvane/common/lib/netio/fd_stream.h"

namespace orvane::gw::message {
namespace {

using codec::BufferWriter;
using codec::BytesReader;
using codec::IOResult;
using ::orvane::common::lib::netio::FdStream;
using ::orvane::common::lib::netio::IOError;
using Bytes = std::vector<std::uint8_t>;

// Spaces are dropped and the remaining characters must be hex digits in either case: OR with 0x20
// turns 'A' into 'a', which gives 10. An odd last digit is left out.
Bytes Hex(std::string_view h) {
  Bytes out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string digits;
  for (char c : h)
    if (c != ' ') digits.push_back(c);
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nib(digits[i]) << 4 | nib(digits[i + 1])));
  }
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Bit-at-a-time CRC-32C straight from its definition, as an oracle independent of the codec.
std::uint32_t RefCRC(const Bytes& b) {
  // The register starts with all bits set and is inverted at the end. Bits are taken lowest first,
  // hence the right shifts and the bit-reversed form of the polynomial.
  std::uint32_t c = 0xFFFFFFFF;
  for (std::uint8_t v : b) {
    c ^= v;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78 : c >> 1;
  }
  return ~c;
}

// Takes its argument by value, so a test can pass a frame without its last four bytes and get back
// the frame as it should be. A sum of 0x88562C03 is appended as 88 56 2C 03.
Bytes WithRefCRC(Bytes b) {
  const std::uint32_t c = RefCRC(b);
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(c >> s));
  return b;
}

Bytes Frame(const auto& m) {
  // Write sets TlvSize and Crc32, so it runs on a copy; that lets callers pass constants and
  // temporaries and keeps their record unchanged.
  auto copy = m;
  BufferWriter w;
  auto [n, err] = copy.Write(w);
  // EXPECT rather than ASSERT, because the fatal form returns without a value and cannot be used
  // in a function that returns one.
  EXPECT_TRUE(err.IsNil()) << errors::Detailed(err);
  EXPECT_EQ(n, w.Bytes.size());
  return w.Bytes;
}

// Fails every write after `budget` bytes, writing what fits.
class FailingWriter : public codec::Writer {
 public:
  explicit FailingWriter(std::size_t budget) : budget_(budget) {}
  IOResult Write(std::span<const std::uint8_t> b) override {
    const std::size_t n = std::min(budget_, b.size());
    // The budget is shared by all writes. With 5 left, a 15-byte write stores 5 bytes and fails;
    // after that any write that is not empty fails with a count of 0.
    budget_ -= n;
    written.insert(written.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
    if (n < b.size()) return {n, errors::Error("disk full")};
    return {n, {}};
  }
  Bytes written;

 private:
  std::size_t budget_;
};

TEST(MessageFrame, KnownFrames) {
  const Bytes status0 = Hex("81 06 01 01 00 02 01 00");
  // Builds the same value as status0 but with another fifth byte, so the frames in the table
  // differ only there, in the version and in the checksum.
  auto status = [](std::uint8_t code) { return Bytes{0x81, 0x06, 0x01, 0x01, code, 0x02, 0x01, 0x00}; };
  struct Case {
    std::uint8_t version;
    Bytes body;
    Bytes frame;
  } cases[] = {
      {6, {}, Hex("06 8B 00 E3 E5 C4 B5")},
      {6, status0, Hex("06 8B 08 81 06 01 01 00 02 01 00 88 56 2C 03")},
      {5, status0, Hex("05 8B 08 81 06 01 01 00 02 01 00 34 28 42 B1")},
      {6, status(101), Hex("06 8B 08 81 06 01 01 65 02 01 00 52 B2 FC 24")},
      {5, status(101), Hex("05 8B 08 81 06 01 01 65 02 01 00 EE CC 92 96")},
      {6, status(100), Hex("06 8B 08 81 06 01 01 64 02 01 00 8F F7 56 9C")},
      {6, status(103), Hex("06 8B 08 81 06 01 01 67 02 01 00 ED D5 DF A5")},
      {6, status(104), Hex("06 8B 08 81 06 01 01 68 02 01 00 02 91 04 89")},
      {6, status(11), Hex("06 8B 08 81 06 01 01 0B 02 01 00 1C 30 C6 DC")},
  };
  for (auto& c : cases) {
    const Bytes& want = c.frame;
    // Version is set from the table, so Message6 also has to produce the version 5 frames.
    Message6 m{.Version = c.version, .TlvTag = ResponseTag, .TlvBody = c.body};
    EXPECT_EQ(Frame(m), want) << int(c.version) << " " << common::lib::format::Sprintf("%x", c.body);
    // Checks the table itself against the bitwise CRC, so the expected bytes do not rest on the
    // codec under test.
    EXPECT_EQ(want, WithRefCRC(Bytes(want.begin(), want.end() - 4)));
    // Both frame types give the same bytes for the same fields.
    Message5 m5{.Version = c.version, .TlvTag = ResponseTag, .TlvBody = c.body};
    EXPECT_EQ(Frame(m5), want);
  }
}

TEST(MessageFrame, LengthBytesAndRoundTrip) {
  // The sizes lie on both sides of each change in the number of length bytes. 16384 is 1 << 14:
  // its two low groups of seven bits are zero, giving 80 80, and the third is 1, giving 01.
  struct Case {
    std::size_t size;
    Bytes length;
  } cases[] = {{0, Hex("00")},          {1, Hex("01")},          {127, Hex("7F")},         {128, Hex("80 01")},
               {16383, Hex("FF 7F")},   {16384, Hex("80 80 01")}, {2097151, Hex("FF FF 7F")}};
  for (const auto& c : cases) {
    Bytes body(c.size);
    // Since 7 is odd, the pattern repeats only after 256 bytes, so a value shifted by a byte or
    // two does not compare equal.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7 + 3);
    Message6 out{.TlvTag = RequestTag, .TlvBody = body};
    const Bytes wire = Frame(out);
    ASSERT_EQ(wire.size(), 1 + 1 + c.length.size() + c.size + 4);
    EXPECT_EQ(Bytes(wire.begin() + 2, wire.begin() + 2 + static_cast<std::ptrdiff_t>(c.length.size())), c.length);
    EXPECT_EQ(wire, WithRefCRC(Bytes(wire.begin(), wire.end() - 4)));

    // The first two caps mean no limit. The third equals the length and must be accepted; for the
    // empty value it is 0, again no limit.
    for (int cap : {0, -1, static_cast<int>(c.size) == 0 ? 0 : static_cast<int>(c.size)}) {
      BytesReader r(wire);
      Message6 in;
      IOResult res = in.Read(r, cap, false);
      ASSERT_TRUE(res.second.IsNil()) << errors::Detailed(res.second);
      EXPECT_EQ(res.first, wire.size());
      EXPECT_EQ(in.TlvTag, RequestTag);
      EXPECT_EQ(in.TlvSize, static_cast<int>(c.size));
      EXPECT_EQ(in.TlvBody, body);
      EXPECT_EQ(in.Crc32, Bytes(wire.end() - 4, wire.end()));
    }
  }
}

TEST(MessageFrame, ReadFailures) {
  const Bytes good = Hex("06 8B 08 81 06 01 01 00 02 01 00 88 56 2C 03");
  Bytes badcrc = good;
  // Flips the lowest bit of the trailer, 03 to 02, which is why the expected message names
  // 88562c02 as received and 88562c03 as calculated.
  badcrc.back() ^= 0x01;
  Bytes badvalue = good;
  // Changes a byte inside the value and leaves the length alone, so the whole frame is consumed
  // and only the checksum shows the change.
  badvalue[5] = 0x07;
  struct Case {
    const char* name;
    Bytes wire;
    bool version_read;
    int cap;
    // Counts the version byte even when the caller took it, so an empty stream with version_read
    // gives 1. In the other cases count and left add up to the size of the wire.
    std::size_t count;
    std::string reason;
    std::string context;  // "" when the error carries no context of the frame
    std::size_t left;     // bytes left unread in the stream
  } cases[] = {
      {"empty stream", {}, false, -1, 0, "EOF", "", 0},
      {"wrong version", Hex("05 8B 00 E3 E5 C4 B5"), false, -1, 1, "unsupported version",
       "got message version 5, expected 6", 6},
      {"three length bytes with bit 7", Hex("06 8B FF FF FF 01 02"), false, -1, 5,
       "illegal size value length 4 at offset 0", "failed to read tlv struct header", 2},
      {"version already read, stream ends", {}, true, -1, 1, "EOF", "failed to read tlv struct header", 0},
      {"header cut inside length", Hex("06 8B 80"), false, -1, 3, "EOF", "failed to read tlv struct header", 0},
      {"cap one below length", good, false, 7, 3, "too big tlv data size", "tlv size is 8 bytes, 7 bytes or less expected",
       12},
      {"value cut short", Hex("06 8B 08 81 06 01"), false, -1, 6, "unexpected EOF", "failed to read tlv struct body", 0},
      {"checksum cut short", Bytes(good.begin(), good.end() - 1), false, -1, 14, "unexpected EOF",
       "failed to read crc32", 0},
      {"checksum missing", Bytes(good.begin(), good.end() - 4), false, -1, 11, "EOF", "failed to read crc32", 0},
      {"checksum altered", badcrc, false, -1, 15, "bad message crc32", "got crc32 88562c02, but 88562c03 calculated", 0},
      {"value altered", badvalue, false, -1, 15, "bad message crc32", "calculated", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes wire = c.wire;
    // The version byte is removed as if the caller had consumed it. The check for empty is needed
    // because erasing from an empty vector is undefined.
    if (c.version_read && !wire.empty()) wire.erase(wire.begin());
    BytesReader r(wire);
    Message6 m;
    IOResult res = m.Read(r, c.cap, c.version_read);
    ASSERT_FALSE(res.second.IsNil());
    EXPECT_EQ(res.first, c.count);
    // Text gives the bare reason, while the context that Read adds shows up only in the detailed
    // form checked below.
    EXPECT_EQ(res.second.Text(), c.reason);
    const std::string detailed = errors::Detailed(res.second);
    if (!c.context.empty()) {
      EXPECT_NE(detailed.find(c.context), std::string::npos) << detailed;
    }
    EXPECT_EQ(r.Len(), c.left);
  }
}

TEST(MessageFrame, SentinelsAndChecksumState) {
  const Bytes good = Hex("06 8B 08 81 06 01 01 00 02 01 00 88 56 2C 03");
  Bytes bad = good;
  bad[7] = 0x01;  // status code changed in transit
  BytesReader r(bad);
  Message6 m;
  IOResult res = m.Read(r, -1, false);
  EXPECT_TRUE(errors::Is(res.second, ErrBadMessageCRC32));
  EXPECT_FALSE(errors::Is(res.second, ErrUnsupportedVersion));
  EXPECT_EQ(res.first, bad.size());
  // Crc32 holds what this side computed over the received bytes, not the received value.
  Bytes computed = WithRefCRC(Bytes(bad.begin(), bad.end() - 4));
  EXPECT_EQ(m.Crc32, Bytes(computed.end() - 4, computed.end()));
  EXPECT_EQ(m.TlvBody, Bytes(bad.begin() + 3, bad.end() - 4));

  // A length equal to the cap is accepted; above it nothing of the value is read or allocated.
  BytesReader exact(good);
  Message6 e;
  EXPECT_TRUE(e.Read(exact, 8, false).second.IsNil());
  // A header alone: 7F in each of three groups is 127 + 127 * 128 + 127 * 16384 = 2097151. With no
  // value bytes behind it, a Read that went on to the value would report the end of the stream
  // instead of the cap.
  const Bytes huge = Hex("06 8A FF FF 7F");
  BytesReader capped(huge);
  Message6 h;
  res = h.Read(capped, 1024, false);
  EXPECT_TRUE(errors::Is(res.second, ErrTooBigTlvDataSize));
  // The tag and length are stored before the cap is checked, so they can be inspected after the
  // refusal.
  EXPECT_EQ(h.TlvSize, 2097151);
  EXPECT_EQ(h.TlvTag, RequestTag);
  EXPECT_EQ(h.TlvBody.capacity(), 0u);
  for (auto* f : {&ErrUnsupportedVersion, &ErrTooBigTlvDataSize, &ErrBadMessageCRC32, &ErrBadMessageTlvSyntax}) {
    EXPECT_TRUE((*f)()->CallLog.empty());
  }
  EXPECT_EQ(ErrUnsupportedVersion.Text(), "unsupported version");
  EXPECT_EQ(ErrTooBigTlvDataSize.Text(), "too big tlv data size");
  EXPECT_EQ(ErrBadMessageTlvSyntax.Text(), "bad message tlv syntax");
}

TEST(MessageFrame, WriteFailures) {
  // A value too long for three length bytes writes nothing.
  Message6 big{.TlvTag = RequestTag, .TlvBody = Bytes(2097152)};
  // The budget is far larger than the value, so a failure cannot come from the writer.
  FailingWriter all(1 << 30);
  IOResult res = big.Write(all);
  EXPECT_EQ(res.second.Text(), "illegal size value 2097152");
  EXPECT_EQ(res.first, 0u);
  EXPECT_TRUE(all.written.empty());

  // The writer's own failure and count come back unchanged.
  Message6 m{.TlvTag = ResponseTag, .TlvBody = Hex("81 06 01 01 00 02 01 00")};
  // The frame is 15 bytes long, so the write breaks off inside the value.
  FailingWriter some(5);
  res = m.Write(some);
  EXPECT_EQ(res.second.Text(), "disk full");
  EXPECT_EQ(res.first, 5u);
  // Both fields are set before the frame is handed to the writer, so they are valid although the
  // write failed.
  EXPECT_EQ(m.TlvSize, 8);
  EXPECT_EQ(m.Crc32, Hex("88 56 2C 03"));
}

class SocketPair {
 public:
  // EXPECT is used because a constructor cannot contain the fatal ASSERT form.
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~SocketPair() {
    ::close(fd[0]);
    if (fd[1] >= 0) ::close(fd[1]);
  }
  void CloseWriter() {
    ::close(fd[1]);
    // Marks the descriptor as closed. Without this the destructor would close the number again,
    // and by then it could belong to another open file.
    fd[1] = -1;
  }
  int fd[2] = {-1, -1};
};

// A source that hands out its bytes in pieces of the given sizes (in turn), and before each piece
// notes how much memory `watched` holds against the bytes delivered so far.
class PieceReader : public codec::Reader {
 public:
  // The sizes are used in rotation, and an empty list means as much as the caller asks for. They
  // should be above zero, since a zero piece delivers nothing and reports no error. Once the bytes
  // run out, each read returns `end`.
  PieceReader(Bytes bytes, std::vector<std::size_t> pieces, errors::Error end = codec::ErrEOF())
      : bytes_(std::move(bytes)), pieces_(std::move(pieces)), end_(std::move(end)) {}
  IOResult Read(std::span<std::uint8_t> buf) override {
    // Sampled before the piece is delivered, so capacity is held against what had already come,
    // frame head included. The lower bound of 1 avoids a division by zero on the first read.
    if (watched) worst = std::max(worst, static_cast<double>(watched->capacity()) / std::max<std::size_t>(at_, 1));
    if (watched) most = std::max(most, watched->capacity());
    if (at_ >= bytes_.size()) return {0, end_};
    const std::size_t piece = pieces_.empty() ? buf.size() : pieces_[turn_++ % pieces_.size()];
    const std::size_t n = std::min({buf.size(), piece, bytes_.size() - at_});
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, buf.begin());
    at_ += n;
    return {n, {}};
  }
  // Not owned; null turns the measuring off. It is set after construction because the tests
  // declare the message after the reader.
  const Bytes* watched = nullptr;
  double worst = 0;       // the largest capacity / bytes delivered seen
  std::size_t most = 0;   // the largest capacity seen

 private:
  Bytes bytes_;
  std::vector<std::size_t> pieces_;
  errors::Error end_;
  std::size_t at_ = 0;
  std::size_t turn_ = 0;
};

// The value is taken as it arrives: a peer that announces the largest length and sends a few
// bytes costs a few bytes, and a whole large frame never holds more than twice what came.
TEST(MessageFrame, MemoryFollowsTheBytesReceived) {
  {
    SCOPED_TRACE("announces 2 MiB, sends 5 bytes and ends");
    PieceReader r(Hex("06 8A FF FF 7F 01 02 03 04 05"), {});
    Message6 m;
    r.watched = &m.TlvBody;
    IOResult res = m.Read(r, -1, false);
    // One version byte, one tag, three length bytes and five value bytes.
    EXPECT_EQ(res.first, 10u);
    EXPECT_EQ(res.second.Text(), "unexpected EOF");
    EXPECT_NE(errors::Detailed(res.second).find("failed to read tlv struct body"), std::string::npos);
    EXPECT_EQ(m.TlvSize, 2097151);
    EXPECT_EQ(m.TlvBody, Hex("01 02 03 04 05"));
    // The five bytes are appended after the last read, when the reader takes no more samples, so
    // the final capacity needs this check of its own.
    EXPECT_LE(m.TlvBody.capacity(), 10u);
    EXPECT_LE(r.most, 10u);
  }
  // The first size is larger than a whole step of ReadAppend, and the other two make it put each
  // step together from many reads. The smallest runs on a shorter value to keep the number of
  // reads down.
  for (std::size_t piece : {std::size_t{1} << 20, std::size_t{1460}, std::size_t{3}}) {
    SCOPED_TRACE(piece);
    const std::size_t size = piece == 3 ? 100000 : 2097151;
    Bytes body(size);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 31 + 7);
    const Bytes wire = Frame(Message6{.TlvTag = RequestTag, .TlvBody = body});
    PieceReader r(wire, {piece, piece / 2 + 1});
    Message6 m;
    r.watched = &m.TlvBody;
    IOResult res = m.Read(r, 0, false);
    ASSERT_TRUE(res.second.IsNil()) << errors::Detailed(res.second);
    EXPECT_EQ(res.first, wire.size());
    EXPECT_EQ(m.TlvBody, body);
    EXPECT_LE(m.TlvBody.capacity(), size);  // never above the length announced
    // At every read, at most twice the bytes received so far (plus the header's few).
    EXPECT_LE(r.worst, 2.0);
  }
}

// ReadAppend's results: the bytes appended and the stream's error, an end met after some bytes
// (also at a step's boundary) being an unexpected one.
TEST(MessageFrame, ReadAppend) {
  // Three full steps and a last one of 5 bytes, 49157 in all.
  Bytes src(3 * kReadStep + 5);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i);
  // With nothing wanted the loop is never entered, so even an exhausted stream gives no error. At
  // a step's boundary the next step gets no byte and a plain EOF, which turns into an unexpected
  // one because 32768 bytes are already appended.
  struct Case {
    const char* name;
    std::size_t available;
    std::size_t want;
    errors::Error end;
    std::size_t got;
    std::string reason;  // "" for none
  } cases[] = {
      {"nothing wanted", 0, 0, codec::ErrEOF(), 0, ""},
      {"whole, several steps", src.size(), src.size(), codec::ErrEOF(), src.size(), ""},
      {"less than there is", src.size(), kReadStep + 1, codec::ErrEOF(), kReadStep + 1, ""},
      {"stream empty", 0, 10, codec::ErrEOF(), 0, "EOF"},
      {"ends inside a step", 100, 1000, codec::ErrEOF(), 100, "unexpected EOF"},
      {"ends at a step's boundary", 2 * kReadStep, 3 * kReadStep, codec::ErrEOF(), 2 * kReadStep, "unexpected EOF"},
      {"the source's own error", 7, 100, errors::Error("connection reset"), 7, "connection reset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 777 does not divide the step size: a full step takes 21 whole pieces and a last one cut to
    // 67 bytes.
    PieceReader r(Bytes(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(c.available)), {777}, c.end);
    Bytes out = {0xEE};  // appended to, not replaced
    IOResult res = ReadAppend(r, c.want, out);
    EXPECT_EQ(res.first, c.got);
    EXPECT_EQ(res.second.IsNil() ? "" : res.second.Text(), c.reason);
    ASSERT_EQ(out.size(), 1 + c.got);
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_TRUE(std::equal(out.begin() + 1, out.end(), src.begin()));
    // The bound includes the byte that was in the vector beforehand.
    EXPECT_LE(out.capacity(), std::max<std::size_t>(2 * out.size(), 1 + c.want));
  }
}

TEST(MessageFrame, SocketCarriesFramesBackToBack) {
  SocketPair sp;
  FdStream out(sp.fd[1]);
  // The deadlines turn a read or write that would block forever into a failed test.
  out.SetDeadline(FdStream::Clock::now() + std::chrono::seconds(10));
  Message6 a{.TlvTag = RequestTag, .TlvBody = Hex("01 08 41 42 12 34 56 78 90 12")};
  Message6 b{.TlvTag = ResponseTag, .TlvBody = {}};
  // Both frames in one write: the reader must stop exactly at the end of the first.
  Bytes both = Cat({Frame(a), Frame(b), Hex("99")});
  ASSERT_TRUE(out.Write(both).second.IsNil());
  sp.CloseWriter();

  FdStream in(sp.fd[0]);
  in.SetDeadline(FdStream::Clock::now() + std::chrono::seconds(10));
  std::uint8_t version = 0;
  // Takes the version byte first, as a caller choosing between formats would, and then passes true
  // to Read.
  ASSERT_TRUE(codec::ReadFull(in, {&version, 1}).second.IsNil());
  ASSERT_EQ(version, 6);
  Message6 ra;
  IOResult res = ra.Read(in, -1, true);
  ASSERT_TRUE(res.second.IsNil()) << errors::Detailed(res.second);
  // The count still equals the full frame length, as the byte taken above is included.
  EXPECT_EQ(res.first, Frame(a).size());
  EXPECT_EQ(ra.TlvBody, a.TlvBody);
  Message6 rb;
  res = rb.Read(in, -1, false);
  ASSERT_TRUE(res.second.IsNil()) << errors::Detailed(res.second);
  EXPECT_EQ(rb.TlvTag, ResponseTag);
  // There is room for four bytes but only one is left, so a count of 1 shows that both frames were
  // consumed exactly.
  std::uint8_t rest[4];
  auto [n, err] = in.Read(rest);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(rest[0], 0x99);
}

TEST(MessageFrame, SocketDeadline) {
  SocketPair sp;
  FdStream in(sp.fd[0]);
  // The peer sends half a frame and then nothing: the read ends at the deadline.
  FdStream out(sp.fd[1]);
  // Version, tag, a length of 8 and one value byte. The other end stays open, so Read waits for
  // seven more bytes and does not see an end of stream.
  ASSERT_TRUE(out.Write(Hex("06 8B 08 81")).second.IsNil());
  in.SetReadDeadline(FdStream::Clock::now() + std::chrono::milliseconds(50));
  Message6 m;
  IOResult res = m.Read(in, -1, false);
  ASSERT_FALSE(res.second.IsNil());
  EXPECT_EQ(res.first, 4u);
  EXPECT_EQ(res.second.Text(), "read: i/o timeout");
  // The stream's own error must still be found beneath the context that Read wraps around it.
  std::shared_ptr<const IOError> io;
  ASSERT_TRUE(errors::As(res.second, io));
  EXPECT_TRUE(io->Timeout());
  EXPECT_NE(errors::Detailed(res.second).find("failed to read tlv struct body"), std::string::npos);

  // Writing to a closed peer fails with the system's error, without a signal.
  SocketPair gone;
  ::close(gone.fd[0]);
  // The duplicate refers to the surviving socket, so it does not bring the closed peer back.
  gone.fd[0] = ::dup(gone.fd[1]);  // keep the destructor's close valid
  ::shutdown(gone.fd[1], SHUT_WR);
  FdStream w(gone.fd[1]);
  w.SetWriteDeadline(FdStream::Clock::now() + std::chrono::seconds(10));
  IOResult wr = w.Write(Hex("06 8B 00 E3 E5 C4 B5"));
  EXPECT_FALSE(wr.second.IsNil());
  EXPECT_TRUE(errors::As(wr.second, io));
  // Tells a refused write from one that merely ran into the ten-second deadline.
  EXPECT_FALSE(io->Timeout());
}

}  // namespace
}  // namespace orvane::gw::message
