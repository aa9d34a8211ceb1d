/*
 * Checks format 3 from both ends: messages built through the class are written and compared with
 * expected bytes, and wire bytes assembled by hand are fed to the reader. Expected checksums come
 * from a separate bitwise CRC here, so an error in the codec's CRC cannot cancel itself out
 * between writing and reading. The Write tests cover layout, limits and failing output; the Read
 * tests cover cuts, bad values, size and record limits and memory use. The last tests fix the text
 * form and the dumps, which depend on the logger level set for the enclosing block.
 */
#include "orvane/gw/message/message3/message3.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvane/common/lib/bcd/packed_time.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/logger/logtest/lines.h"
#include "orvane/gw/message/message3/layout.h"

namespace orvane::gw::message::message3 {

// Reaches into a message where a test has to see what the interface hides.
struct BasicMessageTestPeer {
  // Capacity, unlike size, also shows memory that was reserved and never filled, so a result of 0
  // proves that the reader stopped before allocating anything for record data.
  static std::size_t DataCapacity(const BasicMessage& m) { return m.datas_.capacity(); }
};

namespace {

namespace bcd = ::orvane::common::lib::bcd;
namespace logger = ::orvane::common::lib::logger;
using Bytes = std::vector<std::uint8_t>;
using format::Sprintf;

// Turns hex digits into bytes, skipping spaces, so a literal can be grouped by field. An odd last
// digit is dropped and other characters are not rejected, so literals must be well formed.
Bytes Hex(std::string_view h) {
  Bytes out;
  // Setting bit 0x20 makes letters lower case: 'C' and 'c' both become 0x63, which gives 12.
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string digits;
  for (char c : h)
    if (c != ' ') digits.push_back(c);
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nib(digits[i]) << 4 | nib(digits[i + 1])));
  }
  return out;
}

// Joins byte strings in the order given, which lets an expected message be spelled out field by
// field.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Bit-at-a-time CRC-32C from its definition, independent of the codec.
std::uint32_t RefCRC(std::span<const std::uint8_t> b) {
  // Starting with all ones and inverting at the end are both part of CRC-32C. 0x82F63B78 is its
  // polynomial in bit-reversed form, which is why the register shifts right and the low bit is
  // tested.
  std::uint32_t c = 0xFFFFFFFF;
  for (std::uint8_t v : b) {
    c ^= v;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78 : c >> 1;
  }
  return ~c;
}

// Appends the checksum of everything in b, high byte first, whereas the sender id and the record
// sizes go low byte first. The version byte is part of the sum.
Bytes WithRefCRC(Bytes b) {
  const std::uint32_t c = RefCRC(b);
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(c >> s));
  return b;
}

const Bytes kTerminal = Hex("41 42 12 34 56 78 90 12");  // AB123456789012
// Reads as 2024-01-31 12:05:09 in the text form; the fifth byte, 54, does not show there.
const Bytes kTime = Hex("20 24 01 31 54 12 05 09");

codec::TerminalID Terminal() { return codec::NewTerminalID(kTerminal).value(); }

// A format-3 wire message built by hand: records as {type, bytes}, sizes taken from the bytes
// unless given.
struct Rec {
  std::uint8_t type;
  Bytes data;
};
// The sizes argument lets a test declare sizes that differ from the data, and must then hold one
// entry per record. All types come first, then all sizes, then all data, so a reader knows the
// total before the first data byte. The count takes one byte, so at most 255 records can be
// described.
Bytes Wire(std::uint16_t sender, const std::vector<Rec>& recs, const std::vector<std::uint16_t>& sizes = {}) {
  Bytes b = Cat({{0x03, static_cast<std::uint8_t>(sender), static_cast<std::uint8_t>(sender >> 8)}, kTerminal, kTime});
  b.push_back(static_cast<std::uint8_t>(recs.size()));
  for (const auto& r : recs) b.push_back(r.type);
  for (std::size_t i = 0; i < recs.size(); ++i) {
    const std::size_t s = sizes.empty() ? recs[i].data.size() : sizes[i];
    // Low byte first: a size of 300, 0x012C, goes out as 2c 01.
    b.push_back(static_cast<std::uint8_t>(s));
    b.push_back(static_cast<std::uint8_t>(s >> 8));
  }
  for (const auto& r : recs) b.insert(b.end(), r.data.begin(), r.data.end());
  return WithRefCRC(b);
}

// Writes m into memory and fails the test if Write refuses. The parameter is not const because
// Write changes the message: afterwards m.CRC32() holds the checksum that went out.
Bytes Written(BasicMessage& m) {
  codec::BufferWriter w;
  auto res = m.Write(w);
  EXPECT_TRUE(res.has_value()) << errors::Detailed(res.error());
  return w.Bytes;
}

// Everything after the version byte, as the gateway hands it on.
std::tuple<Message, std::size_t, errors::Error> ReadBack(std::span<const std::uint8_t> wire, int cap = 0) {
  codec::BytesReader r(wire.subspan(1));
  return ReadMessage(r, cap);
}

// Counts the writes and fails every write after `budget` bytes.
class CountingWriter : public codec::Writer {
 public:
  explicit CountingWriter(std::size_t budget = SIZE_MAX) : budget_(budget) {}
  // Takes as much as the budget still allows and keeps it, then reports the short count together
  // with the error, as a disk filling up in the middle of a write would. With a budget of 10, a
  // longer message leaves its first 10 bytes behind.
  codec::IOResult Write(std::span<const std::uint8_t> b) override {
    ++writes;
    const std::size_t n = std::min(budget_, b.size());
    budget_ -= n;
    bytes.insert(bytes.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
    if (n < b.size()) return {n, errors::Error("disk full")};
    return {n, {}};
  }
  int writes = 0;
  Bytes bytes;

 private:
  std::size_t budget_;
};

// The smallest message: the fixed fields alone, with a record count of 0 directly before the
// checksum.
TEST(Message3Write, EmptyMessageLayout) {
  logger::logtest::Lines dump_level(logger::DumpLevel);  // the dumps below are made at this level
  auto m = NewMessage(Terminal(), 0x1234);
  const Bytes wire = Written(m);
  ASSERT_EQ(wire.size(), layout::kFixedSize);
  // NewMessage stamps the current time, so the expected bytes are packed from the message's own
  // time and not from a second look at the clock.
  const auto packed = bcd::PackTime(*m.LocalTime());
  const Bytes want =
      WithRefCRC(Cat({{0x03, 0x34, 0x12}, kTerminal, Bytes(packed.begin(), packed.end()), {0x00}}));
  EXPECT_EQ(wire, want);
  // After Write the message holds the checksum in wire order, equal to the last four bytes sent.
  EXPECT_EQ(Bytes(m.CRC32().begin(), m.CRC32().end()), Bytes(wire.end() - 4, wire.end()));

  auto [in, count, err] = ReadBack(wire);
  ASSERT_TRUE(err.IsNil()) << errors::Detailed(err);
  EXPECT_EQ(count, wire.size() - 1);
  EXPECT_EQ(in.Version(), 3);
  EXPECT_EQ(in.SenderID(), 0x1234);
  EXPECT_EQ(in.TerminalID().String(), "AB123456789012");
  EXPECT_EQ(in.LocalTime(), m.LocalTime());
  EXPECT_EQ(in.ReceiptCount(), 0);
  // The two dumps differ for a message without records: the reader makes no data block, while the
  // writer still prints its label.
  EXPECT_EQ(in.Dump("").find("ReceiptData"), std::string::npos);
  EXPECT_NE(m.Dump("").find("ReceiptData"), std::string::npos);
}

// The records cover a size that needs both size bytes, a type above 127 and type 0, so that sign
// or width mistakes in either direction would show.
TEST(Message3Write, RoundTripWithRecords) {
  auto m = NewMessage(Terminal(), 7);
  m.AddReceiptData(1, "tag", 0x0105, Hex("aa bb cc"));
  m.AddReceiptData(200, "", 0, Bytes(300, 0x5A));
  m.AddReceiptData(0, "x", 2, Hex("01"));
  const Bytes wire = Written(m);
  // Each record costs three bytes besides its data, one for the type and two for the size; the
  // data adds up to 3 + 300 + 1 = 304.
  ASSERT_EQ(wire.size(), layout::kFixedSize + 3 * 3 + 304);
  // Offset 19 follows version, sender, terminal id and time (1 + 2 + 8 + 8). The ten bytes are the
  // count 3, the types 1, 200 and 0, then the sizes 3, 300 and 1.
  EXPECT_EQ(Bytes(wire.begin() + 19, wire.begin() + 29), Hex("03 01 c8 00 03 00 2c 01 01 00"));
  EXPECT_EQ(wire, WithRefCRC(Bytes(wire.begin(), wire.end() - 4)));

  auto [in, count, err] = ReadBack(wire);
  ASSERT_TRUE(err.IsNil()) << errors::Detailed(err);
  EXPECT_EQ(count, wire.size() - 1);
  ASSERT_EQ(in.ReceiptCount(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(in.ReceiptType(i), m.ReceiptType(i));
    EXPECT_EQ(Bytes(in.ReceiptData(i).begin(), in.ReceiptData(i).end()),
              Bytes(m.ReceiptData(i).begin(), m.ReceiptData(i).end()));
    // The in-memory tag and version do not travel.
    EXPECT_EQ(in.TransientTag(i), "");
    EXPECT_EQ(in.TransientVersion(i), 0);
  }
  EXPECT_EQ(m.TransientTag(0), "tag");
  EXPECT_EQ(m.TransientVersion(0), 0x0105);
  EXPECT_EQ(Bytes(in.CRC32().begin(), in.CRC32().end()), Bytes(m.CRC32().begin(), m.CRC32().end()));
  EXPECT_EQ(in.String(), m.String());
}

// Covers text longer than the record, shorter than it and empty. The record is 16 bytes in all
// three cases, so even an empty text passes Write, which refuses empty records.
TEST(Message3Write, ErrorMessages) {
  struct Case {
    std::string text;
    Bytes data;
  } cases[] = {
      {"abcdefghijklmnopqrst", Bytes{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p'}},
      {"hello", Cat({Bytes{'h', 'e', 'l', 'l', 'o'}, Bytes(11, 0)})},
      {"", Bytes(16, 0)},
  };
  for (const auto& c : cases) {
    auto m = NewErrorMessage(9, 0x42, c.text);
    EXPECT_EQ(m.Version(), 3);
    EXPECT_EQ(m.SenderID(), 9);
    EXPECT_EQ(m.TerminalID().String(), "ZZ000000000000");
    EXPECT_EQ(Bytes(m.TerminalID().Bytes().begin(), m.TerminalID().Bytes().end()), Hex("5a5a000000000000"));
    ASSERT_EQ(m.ReceiptCount(), 1);
    EXPECT_EQ(m.ReceiptType(0), 0x42);
    EXPECT_EQ(Bytes(m.ReceiptData(0).begin(), m.ReceiptData(0).end()), c.data) << c.text;
    EXPECT_EQ(m.TransientTag(0), "");
    EXPECT_EQ(m.TransientVersion(0), 0x0200);
    const Bytes wire = Written(m);
    ASSERT_EQ(wire.size(), layout::kFixedSize + 3 + 16);
    // One record of type 0x42 whose size 16 is sent as 10 00.
    EXPECT_EQ(Bytes(wire.begin() + 19, wire.begin() + 23), Hex("01 42 10 00"));
  }
}

// Setting a server message must leave no trace in the accessors or on the wire. Indexes below
// zero, one past the end and far beyond it must give empty or zero values.
TEST(Message3Write, NoServerMessageAndIndexesOutOfRange) {
  auto m = NewMessage(Terminal(), 1);
  m.SetServerMessage(5, Hex("01 02"));
  EXPECT_EQ(m.ServerMessageType(), 0);
  EXPECT_TRUE(m.ServerMessageData().empty());
  m.AddReceiptData(1, "", 0, Hex("aa"));
  for (int i : {-1, 1, 1000}) {
    EXPECT_TRUE(m.ReceiptData(i).empty()) << i;
    EXPECT_EQ(m.ReceiptType(i), 0) << i;
    EXPECT_EQ(m.TransientTag(i), "") << i;
    EXPECT_EQ(m.TransientVersion(i), 0) << i;
  }
  // The four bytes beyond the fixed size are one type, two size bytes and one data byte; the
  // ignored server message adds none.
  EXPECT_EQ(Written(m).size(), layout::kFixedSize + 4);
}

// Write has to check everything before its first output, because a device could not tell a
// half-sent message from a broken one. Each case here breaks a single rule and expects its exact
// reason, no call to the writer and no stored checksum.
TEST(Message3Write, RefusalsWriteNothing) {
  auto many = NewMessage(Terminal(), 1);
  // 256 is the first count that does not fit the one-byte field, and 65536 below is the first size
  // that does not fit two bytes.
  for (int i = 0; i < 256; ++i) many.AddReceiptData(1, "", 0, Hex("aa"));
  auto big = NewMessage(Terminal(), 1);
  big.AddReceiptData(1, "", 0, Bytes(65536, 1));
  auto empty = NewMessage(Terminal(), 1);
  empty.AddReceiptData(1, "", 0, Hex("aa"));
  empty.AddReceiptData(1, "", 0, {});
  Message none;  // no terminal id, no time
  // Reading stopped after the sizes: no record bytes behind them.
  auto [cut, cut_count, cut_err] = ReadBack(Wire(1, {{1, Hex("aa bb")}}), 1);
  ASSERT_FALSE(cut_err.IsNil());
  struct Case {
    BasicMessage* m;
    std::string reason;
  } cases[] = {
      {&many, "too many receipts 256, limit 255"},
      {&big, "receipt 0 size 65536, limit 65535"},
      {&empty, "receipt 1 is empty"},
      {&none, "message has no terminal id"},
      {&cut, "receipt data size 0 does not match the sizes' sum 2"},
  };
  for (auto& c : cases) {
    CountingWriter w;
    auto res = c.m->Write(w);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().Text(), c.reason);
    EXPECT_EQ(w.writes, 0);
    EXPECT_TRUE(c.m->CRC32().empty());
  }

  // The limits themselves go out.
  auto edge = NewMessage(Terminal(), 1);
  // 254 small records and one of 65535 bytes reach both limits in a single message, which must
  // survive the round trip.
  for (int i = 0; i < 254; ++i) edge.AddReceiptData(1, "", 0, Hex("aa"));
  edge.AddReceiptData(1, "", 0, Bytes(65535, 1));
  const Bytes wire = Written(edge);
  ASSERT_EQ(wire.size(), layout::kFixedSize + 3 * 255 + 254 + 65535);
  auto [in, count, err] = ReadBack(wire);
  ASSERT_TRUE(err.IsNil()) << errors::Detailed(err);
  EXPECT_EQ(in.ReceiptCount(), 255);
  EXPECT_EQ(in.ReceiptData(254).size(), 65535u);
}

// The whole message must go out in one call to the writer, and the stored checksum may change only
// when that call succeeds.
TEST(Message3Write, OneWriteAndFailingWriter) {
  auto m = NewMessage(Terminal(), 1);
  m.AddReceiptData(1, "", 0, Hex("aa bb"));
  m.AddReceiptData(2, "", 0, Hex("cc"));
  CountingWriter ok;
  ASSERT_TRUE(m.Write(ok).has_value());
  EXPECT_EQ(ok.writes, 1);
  const Bytes crc(m.CRC32().begin(), m.CRC32().end());

  // The extra record changes what the checksum covers, so a checksum stored before the failed
  // write would be noticed below.
  m.AddReceiptData(3, "", 0, Hex("dd"));
  CountingWriter failing(10);
  auto res = m.Write(failing);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Text(), "disk full");
  EXPECT_EQ(failing.writes, 1);
  EXPECT_EQ(Bytes(m.CRC32().begin(), m.CRC32().end()), crc);  // the last one that went out
}

// Each case damages one field and states how many bytes the reader reports. Only fields read in
// full count, and the version byte never does: a cut inside the terminal id gives 2, for the
// sender id alone.
TEST(Message3Read, Failures) {
  const std::vector<Rec> three = {{1, Hex("aa")}, {2, Hex("bb cc")}, {3, Hex("dd")}};
  // The declared sizes are 1, 2 and 0 while the data stays, so the zero size is the only thing
  // wrong. It is reported after all sizes are read, hence 2 + 8 + 8 + 1 + 3 + 6 = 28.
  Bytes zero_size = Wire(1, three, {1, 2, 0});
  Bytes bad_crc = Wire(1, three);
  // The checksum is sent high byte first, so flipping the last byte changes its lowest eight bits:
  // the received value is good ^ 0xFF.
  bad_crc.back() ^= 0xFF;
  const std::uint32_t good = RefCRC(std::span(bad_crc).first(bad_crc.size() - 4));
  Bytes bad_id = Wire(1, {});
  // Index 3 is the first byte of the terminal id. A lower-case 'a', 0x61, is refused, and the
  // error quotes the leading bytes 61421234.
  bad_id[3] = 'a';
  Bytes bad_time = Wire(1, {});
  // Index 15 is the fifth byte of the time, which starts at 11; 0x54 becomes 0x55 and the time is
  // refused. The field itself was read in full, so the count includes its 8 bytes.
  bad_time[15] = 0x55;

  struct Case {
    std::string name;
    Bytes wire;
    std::size_t count;
    std::string reason;
    std::string context;  // in the detailed form
  } cases[] = {
      {"only version", Hex("03"), 0, "EOF", ""},
      {"cut in sender id", Hex("03 01"), 0, "unexpected EOF", ""},
      {"cut in terminal id", Hex("03 01 00 41 42"), 2, "unexpected EOF", ""},
      {"third size 0", zero_size, 2 + 8 + 8 + 1 + 3 + 6, "bad size value 0", ""},
      {"checksum", bad_crc, bad_crc.size() - 1,
       Sprintf("got crc32 %08x but calculated crc32 %08x", good ^ 0xFF, good), ""},
      {"bad terminal id", bad_id, 10, "bad terminal id value 61421234", "failed to read terminal id value"},
      {"bad time", bad_time, 18, "not a bcd time 2024013155120509", "failed to read local time value"},
  };
  for (const auto& c : cases) {
    auto [m, count, err] = ReadBack(c.wire);
    ASSERT_FALSE(err.IsNil()) << c.name;
    EXPECT_EQ(count, c.count) << c.name;
    // Compares only the start of the text, so a case may give a shortened reason.
    EXPECT_EQ(err.Text().substr(0, c.reason.size()), c.reason) << c.name << ": " << err.Text();
    // Format 3 adds context only to the decoders' errors.
    if (!c.context.empty()) {
      EXPECT_NE(errors::Detailed(err).find(c.context), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(errors::Detailed(err).find("failed to read"), std::string::npos) << c.name;
    }
  }

  // The checksum case returns the whole message with the checksum as received.
  auto [m, count, err] = ReadBack(bad_crc);
  ASSERT_EQ(m.ReceiptCount(), 3);
  EXPECT_EQ(Bytes(m.ReceiptData(1).begin(), m.ReceiptData(1).end()), Hex("bb cc"));
  EXPECT_EQ(Bytes(m.CRC32().begin(), m.CRC32().end()), Bytes(bad_crc.end() - 4, bad_crc.end()));
  // A zero size stops before any data is taken.
  auto [z, zcount, zerr] = ReadBack(zero_size);
  EXPECT_EQ(BasicMessageTestPeer::DataCapacity(z), 0u);
  EXPECT_TRUE(z.ReceiptData(0).empty());
}

// Tries every proper prefix that still has the version byte. A cut must always surface as one of
// the two end-of-stream errors, and the partly filled message must still be printable without
// failing.
TEST(Message3Read, EveryCutEndsWithTheStreamsError) {
  const Bytes wire = Wire(0x0102, {{1, Hex("aa")}, {2, Hex("bb cc")}});
  for (std::size_t n = 1; n < wire.size(); ++n) {
    auto [m, count, err] = ReadBack(std::span(wire).first(n));
    ASSERT_FALSE(err.IsNil()) << n;
    EXPECT_TRUE(errors::Is(err, codec::ErrEOF) || errors::Is(err, codec::ErrUnexpectedEOF)) << n << err.Text();
    // The prefix has n bytes including the version, so at most n - 1 can be counted.
    EXPECT_LT(count, n) << n;
    (void)m.String();
    (void)m.Dump("");
  }
}

// The cap must be applied to the declared sum. Otherwise a header of 785 bytes could make the
// reader reserve 255 * 65535 = 16711425 bytes.
TEST(Message3Read, SizeCapBeforeAllocation) {
  // 255 records of 65535 bytes declared, no data behind them.
  Bytes wire = Cat({{0x03, 0x01, 0x00}, kTerminal, kTime, {0xFF}, Bytes(255, 1)});
  for (int i = 0; i < 255; ++i) wire.insert(wire.end(), {0xFF, 0xFF});
  auto [m, count, err] = ReadBack(wire, 1 << 20);
  ASSERT_FALSE(err.IsNil());
  EXPECT_EQ(err.Text(), Sprintf("too big message data size %v, limit %v", 255 * 65535, 1 << 20));
  // The sizes are read to the end before their sum is judged, so the whole header counts even
  // though the message is refused.
  EXPECT_EQ(count, wire.size() - 1);
  EXPECT_EQ(BasicMessageTestPeer::DataCapacity(m), 0u);

  // A sum equal to the cap is taken.
  const Bytes ok = Wire(1, {{1, Bytes(10, 1)}, {2, Bytes(6, 2)}});
  auto [in, n, e] = ReadBack(ok, 16);
  EXPECT_TRUE(e.IsNil()) << errors::Detailed(e);
  auto [over, n2, e2] = ReadBack(ok, 15);
  EXPECT_EQ(e2.Text(), "too big message data size 16, limit 15");
}

// A message of more records than the reader takes stops after its sizes, which are checked as
// always, before any data is read or taken memory for; the rest stays in the stream.
TEST(Message3ReadLimit, TooManyRecordsStopAfterTheSizes) {
  Bytes wire = Cat({{0x03, 0x01, 0x00}, kTerminal, kTime, {129}, Bytes(129, 7)});
  for (int i = 0; i < 129; ++i) wire.insert(wire.end(), {0xFF, 0xFF});
  const std::size_t header = wire.size();
  // These two bytes show where reading stops: they must still be in the stream afterwards.
  wire.insert(wire.end(), {0xAB, 0xCD});  // the start of the data
  codec::BytesReader r(std::span<const std::uint8_t>(wire).subspan(1));
  auto [m, count, err] = ReadMessage(r, 0, 128);
  ASSERT_TRUE(errors::Is(err, ErrTooManyRecords)) << errors::Detailed(err);
  EXPECT_NE(errors::Detailed(err).find("129 records, 128 or fewer expected"), std::string::npos);
  // The count and r.Len() together prove that the reader took the 407 header bytes less the
  // version, and nothing of the data.
  EXPECT_EQ(count, header - 1);
  EXPECT_EQ(r.Len(), 2u);
  EXPECT_EQ(m.ReceiptCount(), 129);
  EXPECT_EQ(m.TerminalID().String(), "AB123456789012");
  EXPECT_EQ(m.ReceiptType(128), 7);
  EXPECT_TRUE(m.ReceiptData(0).empty());
  EXPECT_EQ(BasicMessageTestPeer::DataCapacity(m), 0u);

  // The checks of the sizes come first; 128 records are read whole.
  Bytes zero = wire;
  // The last size is the final pair of the header. Clearing both bytes makes the message break two
  // rules at once, and the zero size must be the one reported.
  zero[header - 2] = 0;  // the last size becomes 0
  zero[header - 1] = 0;
  codec::BytesReader z(std::span<const std::uint8_t>(zero).subspan(1));
  EXPECT_EQ(std::get<2>(ReadMessage(z, 0, 128)).Text(), "bad size value 0");
  codec::BytesReader capped(std::span<const std::uint8_t>(wire).subspan(1));
  // Here the sum of 8454015 exceeds the cap and 129 exceeds the record limit; the cap wins.
  EXPECT_EQ(std::get<2>(ReadMessage(capped, 1 << 20, 128)).Text(),
            Sprintf("too big message data size %v, limit %v", 129 * 65535, 1 << 20));
  // Exactly 128 records meet the limit and must be read in full, which fixes the comparison as
  // greater than and not greater or equal.
  std::vector<Rec> recs(128, Rec{1, Hex("aa")});
  const Bytes ok = Wire(1, recs);
  codec::BytesReader whole(std::span<const std::uint8_t>(ok).subspan(1));
  auto [in, n, e] = ReadMessage(whole, 0, 128);
  EXPECT_TRUE(e.IsNil()) << errors::Detailed(e);
  EXPECT_EQ(in.ReceiptCount(), 128);
}

// The record data follows the bytes received: a message that declares 128 records of 65535
// bytes and sends a hundred holds about a hundred; a whole batch of 128 records of 16,400 bytes
// (more than 2 MiB) is read without a cap.
TEST(Message3Read, DataFollowsTheBytesReceived) {
  {
    Bytes wire = Cat({{0x03, 0x01, 0x00}, kTerminal, kTime, {128}, Bytes(128, 1)});
    for (int i = 0; i < 128; ++i) wire.insert(wire.end(), {0xFF, 0xFF});
    wire.insert(wire.end(), 100, 0x5A);
    auto [m, count, err] = ReadBack(wire);
    EXPECT_EQ(err.Text(), "unexpected EOF");
    EXPECT_EQ(count, wire.size() - 1 - 100);  // the data is not a field read in full
    // About 8 MB are declared but 100 bytes arrive. The bound leaves room for a buffer that
    // doubles as it grows, and would fail if memory were reserved by the declared sizes.
    EXPECT_LE(BasicMessageTestPeer::DataCapacity(m), 200u);
    EXPECT_EQ(m.ReceiptData(0).size(), 0u);  // not all of record 0 came
  }
  {
    std::vector<Rec> recs;
    for (int i = 0; i < 128; ++i) {
      Bytes data(16400);
      // The pattern depends on both record and offset. Since 16400 leaves 16 when divided by 256,
      // it also jumps at each record border, so data split at the wrong place would not compare
      // equal.
      for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<std::uint8_t>(i + k);
      recs.push_back({static_cast<std::uint8_t>(i % 7), std::move(data)});
    }
    const Bytes wire = Wire(7, recs);
    ASSERT_GT(wire.size(), 2u << 20);
    auto [m, count, err] = ReadBack(wire);
    ASSERT_TRUE(err.IsNil()) << errors::Detailed(err);
    EXPECT_EQ(count, wire.size() - 1);
    ASSERT_EQ(m.ReceiptCount(), 128);
    for (int i = 0; i < 128; ++i) {
      EXPECT_EQ(Bytes(m.ReceiptData(i).begin(), m.ReceiptData(i).end()), recs[static_cast<std::size_t>(i)].data) << i;
    }
    // The buffer may not end up larger than the data itself, so growing must stop at the declared
    // total.
    EXPECT_LE(BasicMessageTestPeer::DataCapacity(m), 128u * 16400u);
  }
}

// Fixes the text form: the sender id is in hex, while index, size and type are decimal and padded
// with zeros, so type 12 shows as (012).
TEST(Message3Text, StringAndVerbs) {
  auto [m, count, err] = ReadBack(Wire(0x1234, {{1, Hex("aa bb cc")}, {12, Hex("01")}}));
  ASSERT_TRUE(err.IsNil()) << errors::Detailed(err);
  const std::string crc = Sprintf("%x", m.CRC32());
  // The packed time reads back as the same wall clock in any zone.
  const std::string text =
      "Version: 3\nSenderID: 1234\nTerminalID: AB123456789012\nLocalTime: 2024-01-31 12:05:09\n"
      "000: 0003 (001)aabbcc\n001: 0001 (012)01\nCRC32: " + crc + "\n";
  EXPECT_EQ(m.String(), text);
  EXPECT_EQ(Sprintf("%v", m), text);
  EXPECT_EQ(Sprintf("%s", m), text);
  EXPECT_EQ(Sprintf("%q", m), format::Quote(text));
  // The plus flag appends the header dump and the # flag the full dump, header first when both are
  // given. A width sets the indent, so 2 stands for two spaces. Verbs other than v, s and q give
  // nothing.
  EXPECT_EQ(Sprintf("%+v", m), text + m.DumpHeader(""));
  EXPECT_EQ(Sprintf("%#2v", m), text + m.Dump("  "));
  EXPECT_EQ(Sprintf("%+#v", m), text + m.DumpHeader("") + m.Dump(""));
  EXPECT_EQ(Sprintf("%d", m), "");

  Message none;
  // Without a time its line is left out altogether, while the terminal id and the checksum keep
  // their labels with nothing behind them.
  EXPECT_EQ(none.String(), "Version: 3\nSenderID: 0000\nTerminalID: \nCRC32: \n");
  EXPECT_EQ(none.Dump("  "), "  ");
  EXPECT_EQ(none.DumpHeader("  "), "  ");
}

// Checks when dumps are made and then what they contain. The blocks limit how long each logger
// level lasts, and the same message is written under each, so a stale dump would be seen.
TEST(Message3Dump, MadeOnlyAtDumpLevel) {
  auto m = NewMessage(Terminal(), 0x1234);
  m.AddReceiptData(1, "", 0, Hex("aa bb cc"));
  {
    // Below the dump level nothing of a dump is made (a message read costs its fields alone);
    // showing it gives the indent, and an earlier dump is not shown again.
    logger::logtest::Lines dump_level(logger::DumpLevel);
    (void)Written(m);
  }
  {
    logger::logtest::Lines quiet(logger::InfoLevel);
    const Bytes wire = Written(m);
    EXPECT_EQ(m.Dump("  "), "  ");
    EXPECT_EQ(m.DumpHeader("  "), "  ");
    auto [in, count, err] = ReadBack(wire);
    ASSERT_TRUE(err.IsNil());
    EXPECT_EQ(in.Dump(""), "");
    EXPECT_EQ(in.DumpHeader(""), "");
    EXPECT_EQ(Sprintf("%+#v", in), in.String());
  }
  logger::logtest::Lines dump_level(logger::DumpLevel);
  const Bytes wire = Written(m);
  const std::string hex = Sprintf("%x", wire);
  const std::string written = m.Dump("");
  EXPECT_NE(written.find("MESSAGE_V3: " + hex + " - size 30\n"), std::string::npos) << written;
  // A dump line gives offset and length in hex, then the field in its place with two dots for each
  // other byte. The count is at 0x13 = 19: 38 dots stand for the 19 bytes before it, 20 for the
  // type, size, data and checksum after it, 30 bytes in all.
  const std::string count_line =
      "0013.0001: " + std::string(38, '.') + "01" + std::string(20, '.') + " - ReceiptCount: 1\n";
  const std::vector<std::string> lines = {"0000.0001: 03",           "0001.0002: ..3412",
                                          count_line,                " - ReceiptType of 0: 1\n",
                                          " - ReceiptSize of 0: 3\n", "aabbcc........ - ReceiptData: \n",
                                          " - CRC32: "};
  for (const auto& line : lines) {
    EXPECT_NE(written.find(line), std::string::npos) << line << "\n" << written;
  }
  auto [in, count, err] = ReadBack(wire);
  ASSERT_TRUE(err.IsNil());
  EXPECT_EQ(in.DumpHeader(""), m.DumpHeader(""));
  // Reading and writing label the record size differently, so the two dumps can be told apart.
  EXPECT_NE(in.Dump("").find(" - Size of 0: 3\n"), std::string::npos);
  EXPECT_EQ(in.Dump("").find("ReceiptSize"), std::string::npos);
  // Nothing is logged by the codec itself.
  EXPECT_TRUE(dump_level.Text().empty());
}

}  // namespace
}  // namespace orvane::gw::message::message3
