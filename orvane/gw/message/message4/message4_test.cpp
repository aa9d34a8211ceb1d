/*
 * Checks what format 4 adds to format 3: the server message between time and records, and the
 * context text on failed field reads. Messages are written and read back, and a message built by
 * hand with two records is cut or damaged at chosen offsets. The expected checksum is computed
 * here bit by bit, apart from the codec. The offsets in the tests follow from that one wire
 * message, so changing its layout means recomputing them.
 */
#include "orvane/gw/message/message4/message4.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/logger/logtest/lines.h"

namespace orvane::gw::message::message4 {
namespace {

namespace logger = ::orvane::common::lib::logger;
using Bytes = std::vector<std::uint8_t>;
using ::orvane::common::lib::format::Sprintf;

// Spaces are skipped wherever they stand, so digits may be grouped by field, as in 0300 for a
// two-byte size. An odd last digit is dropped.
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

// Bit-at-a-time CRC-32C from its definition, independent of the codec.
std::uint32_t RefCRC(std::span<const std::uint8_t> b) {
  // All ones at the start and the inversion at the end belong to CRC-32C; the polynomial is in its
  // bit-reversed form, matching the shift to the right.
  std::uint32_t c = 0xFFFFFFFF;
  for (std::uint8_t v : b) {
    c ^= v;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78 : c >> 1;
  }
  return ~c;
}

Bytes WithRefCRC(Bytes b) {
  const std::uint32_t c = RefCRC(b);
  // The checksum goes out high byte first, unlike the sender id and the sizes.
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(c >> s));
  return b;
}

const Bytes kTerminal = Hex("41 42 12 34 56 78 90 12");  // AB123456789012
const Bytes kTime = Hex("20 24 01 31 54 12 05 09");

codec::TerminalID Terminal() { return codec::NewTerminalID(kTerminal).value(); }

// A format-4 wire message built by hand: server message type 7 with `server`, then two records
// (type 1 "aa bb cc", type 2 "dd").
Bytes Wire(const Bytes& server) {
  Bytes b = {0x04, 0x34, 0x12};
  b.insert(b.end(), kTerminal.begin(), kTerminal.end());
  b.insert(b.end(), kTime.begin(), kTime.end());
  b.push_back(7);
  // The length takes one byte, so server may hold at most 255 bytes here.
  b.push_back(static_cast<std::uint8_t>(server.size()));
  b.insert(b.end(), server.begin(), server.end());
  // In order: the count 2, the types 1 and 2, the sizes 3 and 1 with the low byte first, then the
  // data of both records.
  const Bytes rest = Hex("02 01 02 0300 0100 aabbcc dd");
  b.insert(b.end(), rest.begin(), rest.end());
  return WithRefCRC(b);
}

// Fails the test if Write refuses, and returns the bytes that went out, version included.
Bytes Written(Message& m) {
  codec::BufferWriter w;
  auto res = m.Write(w);
  EXPECT_TRUE(res.has_value()) << errors::Detailed(res.error());
  return w.Bytes;
}

// Cuts off the version byte, which the wire must therefore have, so counts are one less than the
// wire size. A cap of 0 sets no limit.
std::tuple<Message, std::size_t, errors::Error> ReadBack(std::span<const std::uint8_t> wire, int cap = 0) {
  codec::BytesReader r(wire.subspan(1));
  return ReadMessage(r, cap);
}

Bytes Of(std::span<const std::uint8_t> b) { return Bytes(b.begin(), b.end()); }

// A text of 62 bytes is longer than the 16 that a format 3 error record holds, so this shows that
// nothing is cut here.
TEST(Message4Write, ErrorMessageCarriesTheWholeText) {
  const std::string text(62, 'e');
  auto m = NewErrorMessage(0x0102, 9, text);
  EXPECT_EQ(m.Version(), 4);
  EXPECT_EQ(m.TerminalID().String(), "ZZ000000000000");
  EXPECT_EQ(m.ReceiptCount(), 0);
  EXPECT_EQ(m.ServerMessageType(), 9);
  const Bytes wire = Written(m);
  // The fixed fields take 26 bytes, two more than in format 3 for the server message's type and
  // length; 26 + 62 = 88.
  ASSERT_EQ(wire.size(), 88u);
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 3), Hex("04 02 01"));
  EXPECT_EQ(Bytes(wire.begin() + 19, wire.begin() + 21), Hex("09 3e"));
  EXPECT_EQ(Bytes(wire.begin() + 21, wire.begin() + 83), Bytes(text.begin(), text.end()));
  // The record count follows the text, at 21 + 62 = 83.
  EXPECT_EQ(wire[83], 0);
  EXPECT_EQ(wire, WithRefCRC(Bytes(wire.begin(), wire.end() - 4)));

  auto [in, count, err] = ReadBack(wire);
  ASSERT_TRUE(err.IsNil()) << errors::Detailed(err);
  EXPECT_EQ(count, 87u);
  EXPECT_EQ(in.ServerMessageType(), 9);
  EXPECT_EQ(Of(in.ServerMessageData()), Bytes(text.begin(), text.end()));
}

// The sizes lie on both sides of the one-byte limit. For 256 and 300 the length must be 255;
// merely cutting the number to a byte would give 0 and 44 and shift everything behind it.
TEST(Message4Write, ServerMessageAtMost255Bytes) {
  for (std::size_t size : {0, 1, 255, 256, 300}) {
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    auto m = NewMessage(Terminal(), 1);
    m.SetServerMessage(3, data);
    m.AddReceiptData(5, "", 0, Hex("aa bb"));
    const std::size_t sent = std::min<std::size_t>(size, 255);
    const Bytes wire = Written(m);
    // The fixed 26 bytes, the server message as sent, then type, size and two data bytes of the
    // record. That record follows the server message, so a wrong length would spoil its reading
    // too.
    ASSERT_EQ(wire.size(), 26 + sent + 3 + 2) << size;
    EXPECT_EQ(wire[20], sent) << size;
    EXPECT_EQ(Bytes(wire.begin() + 21, wire.begin() + 21 + static_cast<std::ptrdiff_t>(sent)),
              Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(sent)));
    // The message itself keeps what it was given.
    EXPECT_EQ(m.ServerMessageData().size(), size);

    auto [in, count, err] = ReadBack(wire);
    ASSERT_TRUE(err.IsNil()) << size << errors::Detailed(err);
    EXPECT_EQ(in.ServerMessageType(), 3);
    EXPECT_EQ(Of(in.ServerMessageData()), Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(sent)));
    ASSERT_EQ(in.ReceiptCount(), 1);
    EXPECT_EQ(Of(in.ReceiptData(0)), Hex("aa bb"));
  }
}

TEST(Message4Write, NewMessageAndTextForm) {
  auto m = NewMessage(Terminal(), 0x1234);
  EXPECT_EQ(m.ServerMessageType(), 0);
  EXPECT_TRUE(m.ServerMessageData().empty());
  const Bytes wire = Written(m);
  ASSERT_EQ(wire.size(), 26u);
  // Server message type, server message length and record count, all zero.
  EXPECT_EQ(Bytes(wire.begin() + 19, wire.begin() + 22), Hex("00 00 00"));
  // The text form leaves out the server message line when there is nothing to show.
  EXPECT_EQ(m.String().find("ServerMessage"), std::string::npos);

  auto [in, count, err] = ReadBack(Wire(Hex("aa bb cc")));
  ASSERT_TRUE(err.IsNil()) << errors::Detailed(err);
  EXPECT_EQ(in.String(), "Version: 4\nSenderID: 1234\nTerminalID: AB123456789012\nLocalTime: 2024-01-31 12:05:09\n"
                         "ServerMessage  : 0003 (007)aabbcc\n"
                         "ReceiptData 000: 0003 (001)aabbcc\nReceiptData 001: 0001 (002)dd\nCRC32: " +
                             Sprintf("%x", in.CRC32()) + "\n");
  EXPECT_EQ(Sprintf("%+v", in), in.String() + in.DumpHeader(""));
}

// Walks through the fields in wire order and ends the stream before or inside each. A cut on a
// field border gives EOF, one inside a field gives unexpected EOF, and the count covers whole
// fields only.
TEST(Message4Read, ContextTexts) {
  const Bytes wire = Wire(Hex("aa bb cc"));
  // Cut points: the number of bytes after the version byte that the stream still delivers.
  struct Case {
    std::size_t keep;
    std::string context;
    std::size_t count;
    std::string reason;
  } cases[] = {
      {0, "failed to read sender id", 0, "EOF"},
      {1, "failed to read sender id", 0, "unexpected EOF"},
      {5, "failed to read terminal id", 2, "unexpected EOF"},
      {12, "failed to read local time", 10, "unexpected EOF"},
      {18, "failed to read server message type", 18, "EOF"},
      {19, "failed to read server message size", 19, "EOF"},
      {21, "failed to read server message data", 20, "unexpected EOF"},
      {23, "failed to read receipt count", 23, "EOF"},
      {25, "failed to read receipt type", 24, "unexpected EOF"},
      {28, "failed to read receipt size 1", 28, "EOF"},
      {29, "failed to read receipt size 1", 28, "unexpected EOF"},
      {31, "failed to read receipt data", 30, "unexpected EOF"},
      {34, "failed to read crc32", 34, "EOF"},
      {36, "failed to read crc32", 34, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    codec::BytesReader r(std::span<const std::uint8_t>(wire).subspan(1, c.keep));
    auto [m, count, err] = ReadMessage(r, 0);
    ASSERT_FALSE(err.IsNil()) << c.keep;
    // The plain text holds only the cause; the context appears only in the detailed form.
    EXPECT_EQ(err.Text(), c.reason) << c.keep;
    EXPECT_NE(errors::Detailed(err).find(c.context), std::string::npos) << c.keep << ": " << errors::Detailed(err);
    EXPECT_EQ(count, c.count) << c.keep;
  }

  Bytes bad_id = wire;
  // Index 4 is the second byte of the terminal id, so 'B' turns into 0x62 and the error quotes
  // 41621234.
  bad_id[4] = 'b';
  Bytes zero = wire;
  zero[29] = 0;  // the second size, 01 00, becomes 0
  Bytes bad_crc = wire;
  bad_crc.back() ^= 1;
  struct Refusal {
    Bytes wire;
    std::string reason;
    std::string context;
  } refusals[] = {
      {bad_id, "bad terminal id value 41621234", "failed to read terminal id value"},
      {zero, "bad size value 0", ""},
      {bad_crc, "got crc32", ""},
  };
  // Only the refused terminal id carries context, since its decoder failed. The zero size and the
  // checksum mismatch are found after their fields were read, so no "failed to read" may appear.
  for (const auto& c : refusals) {
    auto [m, count, err] = ReadBack(c.wire);
    ASSERT_FALSE(err.IsNil()) << c.reason;
    EXPECT_EQ(err.Text().substr(0, c.reason.size()), c.reason);
    if (!c.context.empty()) {
      EXPECT_NE(errors::Detailed(err).find(c.context), std::string::npos) << errors::Detailed(err);
    } else {
      EXPECT_EQ(errors::Detailed(err).find("failed to read"), std::string::npos) << errors::Detailed(err);
    }
  }
}

// The records hold 3 + 1 = 4 bytes, one over the cap. The empty server message still costs its
// type and length bytes, the 2 after both eights in the expected count.
TEST(Message4Read, SizeCap) {
  auto [m, count, err] = ReadBack(Wire({}), 3);
  ASSERT_FALSE(err.IsNil());
  EXPECT_EQ(err.Text(), "too big message data size 4, limit 3");
  EXPECT_EQ(count, 2u + 8 + 8 + 2 + 1 + 2 + 4);
  EXPECT_TRUE(m.ReceiptData(0).empty());
}

// The writer and the reader label the fields differently: the length is ServerMessageLen when
// written and ServerMessageSize when read, and only the writer puts the data bytes behind the
// label. The header dumps must be equal.
TEST(Message4Dump, ServerMessageLabels) {
  logger::logtest::Lines dump_level(logger::DumpLevel);
  auto m = NewMessage(Terminal(), 1);
  m.SetServerMessage(3, Hex("aa bb"));
  const Bytes wire = Written(m);
  const std::string written = m.Dump("");
  EXPECT_NE(written.find("MESSAGE_V4: " + Sprintf("%x", wire)), std::string::npos) << written;
  for (const char* line : {" - ServerMessageType: 3\n", " - ServerMessageLen: 2\n", " - ServerMessageData: aabb\n",
                           " - ReceiptCount: 0\n", " - ReceiptData: \n"}) {
    EXPECT_NE(written.find(line), std::string::npos) << line << "\n" << written;
  }

  auto [in, count, err] = ReadBack(wire);
  ASSERT_TRUE(err.IsNil());
  const std::string read = in.Dump("");
  EXPECT_EQ(in.DumpHeader(""), m.DumpHeader(""));
  for (const char* line : {" - ServerMessageType: 3\n", " - ServerMessageSize: 2\n", " - ServerMessageData: \n"}) {
    EXPECT_NE(read.find(line), std::string::npos) << line << "\n" << read;
  }
  // With no records the reader makes no data block, whereas the writer prints the empty label
  // checked above.
  EXPECT_EQ(read.find("ReceiptData"), std::string::npos) << read;

  // An empty server message gets no data block when read.
  auto empty = NewMessage(Terminal(), 1);
  auto [in2, count2, err2] = ReadBack(Written(empty));
  ASSERT_TRUE(err2.IsNil());
  EXPECT_EQ(in2.Dump("").find("ServerMessageData"), std::string::npos);
}

}  // namespace
}  // namespace orvane::gw::message::message4
