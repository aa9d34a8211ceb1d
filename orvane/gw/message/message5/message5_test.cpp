/*
 * Checks the format-5 records against hand-built TLV bytes: what they write, what they decode, and
 * which failures they report. Helpers assemble elements from hex, and Check plays the receiving
 * side by wrapping a value in the request element, looking for a leaf path outside the table, then
 * decoding the same tree. The writing test also compares the output with that of the format-6
 * records, so a change to one format alone shows up here.
 */
#include "orvane/gw/message/message5/message5.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "orvane/gw/message/frame.h"
#include "orvane/gw/message/message6/message6.h"

namespace orvane::gw::message::message5 {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace m6 = ::orvane::gw::message::message6;

// Input must be hex digits and blanks. Blanks are dropped first, so digits pair up regardless of
// spacing; an unpaired last digit is ignored.
Bytes Hex(std::string_view h) {
  Bytes out;
  // Setting bit 0x20 folds upper case to lower case, so 'B' and 'b' both give 11.
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string d;
  for (char c : h)
    if (c != ' ') d.push_back(c);
  for (std::size_t i = 0; i + 1 < d.size(); i += 2) out.push_back(static_cast<std::uint8_t>(nib(d[i]) << 4 | nib(d[i + 1])));
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The length is written as one byte, which TLV allows up to 127; a longer value would need the
// long form, hence the check. An eight-byte value under tag 01 starts with 01 08.
Bytes El(std::uint8_t tag, const Bytes& value) {
  EXPECT_LT(value.size(), 128u);
  return Cat({{tag, static_cast<std::uint8_t>(value.size())}, value});
}

template <class R>
Bytes Written(const R& r) {
  codec::BufferWriter w;
  // The reported count must equal the bytes that reached the buffer, so a writer that miscounts
  // fails here even when its bytes are right.
  auto [n, err] = r.Write(w);
  EXPECT_TRUE(err.IsNil()) << errors::Detailed(err);
  EXPECT_EQ(n, w.Bytes.size());
  return w.Bytes;
}

// Keeps the order of the call log: the innermost message comes first and the context added by the
// enclosing record follows it.
std::vector<std::string> Messages(const errors::Error& e) {
  std::vector<std::string> out;
  for (const auto& c : e->CallLog) out.push_back(c.Message);
  return out;
}

// What the gateway does with a format-5 request value: the first leaf path outside the table
// ("" when all are in it), then the decoded request.
struct Checked {
  std::string foreign;
  Request req;
  errors::Result<void> decoded;
};

Checked Check(const Bytes& value) {
  // SizeBytes encodes the length here instead of a single cast byte, so the value is not bound to
  // El's limit of 127 bytes.
  const Bytes element = Cat({{RequestTag}, *tlv::SizeBytes(static_cast<std::int64_t>(value.size())), value});
  auto tree = tlv::Decode(element);
  EXPECT_TRUE(tree.has_value());
  Checked c;
  // Stops at the first foreign path but still decodes below, so a test can see that the decoder
  // accepts what the table refuses.
  for (const auto& path : tree->TagList()) {
    if (!RequestV5TagNames.contains(path.String())) {
      c.foreign = path.String();
      break;
    }
  }
  // Decode expects the children of the request element, so the outer 8A is taken off first.
  c.decoded = c.req.Decode(tree->front().TVs);
  return c;
}

// Reads as "AB123456789012": the first two bytes are the ASCII letters, the other six hold two
// decimal digits each.
const Bytes kTID = Hex("41 42 12 34 56 78 90 12");
const Bytes kTime = Hex("20 24 01 31 54 12 05 09");

TEST(Message5Records, ResponseFrameAndWriterParity) {
  // A default StatusInfo writes both codes even at 0 and leaves out the empty notice: 01 01 00 02
  // 01 00. Those 6 bytes follow 81 06, which makes the 8 bytes after 8B. The frame adds the
  // leading 05 and the last four bytes, which change with the content: status 101 is 65 in hex and
  // ends differently.
  Message5 frame{.TlvTag = ResponseTag, .TlvBody = Written(Response{.StatusInfo = StatusInfo{}})};
  codec::BufferWriter w;
  ASSERT_TRUE(frame.Write(w).second.IsNil());
  EXPECT_EQ(w.Bytes, Hex("05 8B 08 81 06 01 01 00 02 01 00 34 28 42 B1"));
  Message5 r101{.TlvTag = ResponseTag, .TlvBody = Written(Response{.StatusInfo = StatusInfo{.StatusCode = 101}})};
  codec::BufferWriter w101;
  ASSERT_TRUE(r101.Write(w101).second.IsNil());
  EXPECT_EQ(w101.Bytes, Hex("05 8B 08 81 06 01 01 65 02 01 00 EE CC 92 96"));

  // The same records give the same bytes in both formats.
  const Response r5{.StatusInfo = StatusInfo{.StatusCode = 1, .ReasonCode = 2, .Notice = "n"},
                    .AckFiles = {AckFile{.Status = 0, .Header = Hex("01"), .Body = Hex("02"), .Tag = Hex("03")},
                                 AckFile{.Status = 9}}};
  // The second acknowledgement sets nothing but a status, so the comparison covers omitted fields
  // as well as filled ones.
  const m6::Response r6{.StatusInfo = m6::StatusInfo{.StatusCode = 1, .ReasonCode = 2, .Notice = "n"},
                        .AckFiles = {m6::AckFile{.Status = 0, .Header = Hex("01"), .Body = Hex("02"), .Tag = Hex("03")},
                                     m6::AckFile{.Status = 9}}};
  EXPECT_EQ(Written(r5), Written(r6));
  EXPECT_EQ(Written(*r5.StatusInfo), Written(*r6.StatusInfo));
  EXPECT_EQ(Written(r5.AckFiles[0]), Written(r6.AckFiles[0]));
  const File f5{.Type = 2, .Version = 2, .Header = Hex("AA"), .Body = Hex("BB"), .CryptoParamSet = 1, .Tag = Hex("CC")};
  const m6::File f6{.Type = 2, .Version = 2, .Header = Hex("AA"), .Body = Hex("BB"), .CryptoParamSet = 1, .Tag = Hex("CC")};
  EXPECT_EQ(Written(f5), Written(f6));
  EXPECT_EQ(Written(File{.Type = 3, .Version = 1}), Hex("01 01 03 02 01 01"));
}

TEST(Message5Records, FullRequestAndTagTable) {
  // The elements take 10 + 10 + 11 + 20 + 11 = 62 bytes, so the request built by hand further down
  // can give its length in one byte. The second file repeats tag 02 on purpose.
  const Bytes value = Cat({
      El(0x01, kTID),
      El(0x02, kTime),
      El(0x81, Cat({El(0x01, Bytes{'a'}), El(0x02, Bytes{'b'}), El(0x03, Bytes{'c'})})),
      El(0x8F, Cat({El(0x01, {1}), El(0x02, {7}), El(0x03, Hex("AA")), El(0x04, Hex("BB")), El(0x0E, {1}),
                    El(0x0F, Hex("CC"))})),
      El(0x8F, Cat({El(0x01, {2}), El(0x02, {1}), El(0x02, {2})})),
  });
  Checked c = Check(value);
  EXPECT_EQ(c.foreign, "");
  ASSERT_TRUE(c.decoded.has_value()) << errors::Detailed(c.decoded.error());
  EXPECT_TRUE(c.req.Validate().empty());
  EXPECT_EQ(c.req.TerminalID.String(), "AB123456789012");
  EXPECT_EQ(c.req.SenderInfo->SN, "b");
  ASSERT_EQ(c.req.Files.size(), 2u);
  EXPECT_EQ(c.req.Files[0].Tag, Hex("CC"));
  EXPECT_EQ(c.req.Files[0].CryptoParamSet, 1);
  EXPECT_EQ(c.req.Files[1].Version, 2);  // last wins

  // A full request's leaves are exactly the table's keys.
  auto tree = tlv::Decode(Cat({{RequestTag, static_cast<std::uint8_t>(value.size())}, value}));
  // Sets drop the paths that the second file repeats. Comparing for equality works both ways: a
  // table key that this request does not produce fails the test too, so a new key needs a matching
  // element above.
  std::set<std::string> leaves;
  for (const auto& p : tree->TagList()) leaves.insert(p.String());
  std::set<std::string> keys;
  for (const auto& [k, v] : RequestV5TagNames) keys.insert(k);
  EXPECT_EQ(leaves, keys);
  EXPECT_EQ(RequestV5TagNames.at("8a.8f.0e"), "Request.File.CryptoParamSet");
}

TEST(Message5Records, ForeignTagsAreSkippedAndCaughtByTheTable) {
  // A constructed element without children is itself a leaf, so an empty file is reported as
  // "8a.8f" and an empty request as "8a". For an unknown 90 with a child, the path reported is
  // that of the child.
  struct Case {
    Bytes value;
    std::string foreign;
  } cases[] = {
      {Cat({El(0x01, kTID), El(0x02, kTime), El(0x8F, Cat({El(0x01, {1}), El(0x05, Hex("AA")), El(0x02, {1})}))}),
       "8a.8f.05"},
      {Cat({El(0x01, kTID), El(0x02, kTime), El(0x8F, {})}), "8a.8f"},
      {Cat({El(0x01, kTID), El(0x02, kTime), El(0x81, {})}), "8a.81"},
      {{}, "8a"},
      {Cat({El(0x01, kTID), El(0x02, kTime), El(0x90, El(0x01, {}))}), "8a.90.01"},
  };
  for (const auto& c : cases) {
    Checked got = Check(c.value);
    EXPECT_EQ(got.foreign, c.foreign);
    EXPECT_TRUE(got.decoded.has_value());  // decoding alone leaves no trace of them
  }
  // An empty request decodes without error; the missing fields come to light in Validate, terminal
  // id before local time.
  Checked empty = Check({});
  auto errs = empty.req.Validate();
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(Messages(errs[0]), std::vector<std::string>{"field terminal id is not found"});
  EXPECT_EQ(Messages(errs[1]), std::vector<std::string>{"field local time is not found"});
  EXPECT_TRUE(errors::Is(errs[1], ErrBadMessageTlvSyntax));
}

TEST(Message5Records, DecodeFailures) {
  // The sizes sit just past the limits: 33 bytes for a tag of at most 32, 65 for a serial number
  // of at most 64. In the terminal id, 1A is at offset 7 of the value but is reported at 5,
  // counted from the first digit byte after the two letters. An empty message list means that the
  // log is not compared.
  struct Case {
    Bytes value;
    std::string reason;
    std::vector<std::string> messages;
  } cases[] = {
      {El(0x8F, El(0x01, Hex("01 02"))), "bad message tlv syntax", {"type size 2 byte, expeted 1 byte", "bad file value"}},
      {El(0x8F, El(0x02, {})), "bad message tlv syntax", {"version size 0 byte, expeted 1 byte", "bad file value"}},
      {El(0x8F, El(0x0E, Hex("01 02"))),
       "bad message tlv syntax",
       {"crypto param set size 2 byte, expeted 1 byte", "bad file value"}},
      {El(0x8F, El(0x0F, Bytes(33))),
       "bad message tlv syntax",
       {"tag value size 33 byte, expeted 32 byte or less", "bad file value"}},
      {El(0x8F, Cat({El(0x01, {1}), El(0x01, {1})})), "duplicate tag", {"tag 01 found more than 1 time", "bad file value"}},
      {El(0x81, El(0x02, Bytes(65, 's'))),
       "bad message tlv syntax",
       {"sender sn value size 65 byte, expeted 64 byte or less", "bad sender info value"}},
      {Cat({El(0x81, {}), El(0x81, {})}), "duplicate tag", {"tag 81 found more than 1 time"}},
      {El(0x01, Hex("41 42 12 34 56 78 90 1A")), "not a bcd digit at 5: 1a", {}},
  };
  for (const auto& c : cases) {
    Checked got = Check(c.value);
    // Has to stop the test, since the next line reads an error that a successful result does not
    // hold.
    ASSERT_FALSE(got.decoded.has_value()) << c.reason;
    EXPECT_EQ(got.decoded.error().Text(), c.reason);
    if (!c.messages.empty()) {
      EXPECT_EQ(Messages(got.decoded.error()), c.messages);
    }
  }
  // A terminal id failure carries the request's context last.
  Checked tid = Check(El(0x01, Hex("41 42 12 34 56 78 90 1A")));
  EXPECT_EQ(Messages(tid.decoded.error()).back(), "bad terminal id value 414212345678901a");
  // Fields decoded before a failure stay; the failing file is not added.
  Checked partial = Check(Cat({El(0x01, kTID), El(0x8F, El(0x01, {1})), El(0x8F, El(0x01, Hex("01 02")))}));
  // The first file has a type and no version, and is still added: decoding does not demand missing
  // fields. The second fails on its two-byte type, which leaves one file.
  EXPECT_FALSE(partial.decoded.has_value());
  EXPECT_FALSE(partial.req.TerminalID.IsEmpty());
  EXPECT_EQ(partial.req.Files.size(), 1u);
}

}  // namespace
}  // namespace orvane::gw::message::message5
