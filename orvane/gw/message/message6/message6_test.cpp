/*
 * Pins the wire form, decoding rules, error messages and text form of the format-6 records.
 * Expected bytes are assembled by Hex, Cat and El without the builders, so a mistake shared by
 * encoder and decoder still shows. Records go out through Written and come back through
 * tlv::Decode and UnmarshalTLV. Both sides handle only the children of a record, while the outer
 * tag, version and trailing bytes belong to Message6 and Frame. The last test holds those two
 * framing paths against each other.
 */
#include "orvane/gw/message/message6/message6.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "orvane/common/lib/bcd/packed_time.h"
#include "orvane/gw/message/frame.h"

namespace orvane::gw::message::message6 {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace bcd = ::orvane::common::lib::bcd;

// Blanks are dropped before pairing, so digits may be grouped freely. Digits are not validated,
// and an odd last one is ignored by the loop bound.
Bytes Hex(std::string_view h) {
  Bytes out;
  // Setting bit 0x20 folds upper case into lower, so 'B' and 'b' both give 11 and "8B" becomes 8
  // << 4 | 11 = 0x8B.
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string d;
  for (char c : h)
    if (c != ' ') d.push_back(c);
  for (std::size_t i = 0; i + 1 < d.size(); i += 2) out.push_back(static_cast<std::uint8_t>(nib(d[i]) << 4 | nib(d[i + 1])));
  return out;
}

// Joins finished parts in order. Nested calls build a record from the inside out, so the value of
// an element is complete before El takes its length.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A TLV element built by hand (short lengths only), independent of the encoder under test.
Bytes El(std::uint8_t tag, const Bytes& value) {
  // One length byte reaches only to 127. EXPECT is used because the ASSERT macros need a function
  // that returns void, and this one returns bytes.
  EXPECT_LT(value.size(), 128u);
  return Cat({{tag, static_cast<std::uint8_t>(value.size())}, value});
}

// Besides collecting the bytes, it checks that the count returned by Write matches what reached
// the writer, so each caller tests that as well.
template <class R>
Bytes Written(const R& r) {
  codec::BufferWriter w;
  auto [n, err] = r.Write(w);
  EXPECT_TRUE(err.IsNil()) << errors::Detailed(err);
  EXPECT_EQ(n, w.Bytes.size());
  return w.Bytes;
}

// Decodes `children` (the value of the record's element) into `r`.
template <class R>
errors::Result<void> Unmarshal(R& r, const Bytes& children, std::uint8_t parent, tlv::UTags& unknown) {
  // The record's own tag is not part of `children`. `parent` stands in for it and ends up in the
  // paths of unknown tags.
  auto tvs = tlv::Decode(children);
  EXPECT_TRUE(tvs.has_value()) << errors::Detailed(tvs.error());
  return r.UnmarshalTLV(*tvs, parent, unknown);
}

// Lists the call log in the order it was filled: the reason comes first, then the context added by
// the enclosing record. The text of the underlying error is separate and comes from Text().
std::vector<std::string> Messages(const errors::Error& e) {
  std::vector<std::string> out;
  for (const auto& c : e->CallLog) out.push_back(c.Message);
  return out;
}

codec::TerminalID TID() { return *codec::NewTerminalID(Hex("41 42 12 34 56 78 90 12")); }

// Deriving the time from packed bytes lets a test use the same bytes as input and as expected
// output.
std::chrono::sys_seconds Time(const Bytes& packed) { return *bcd::UnpackTime(packed); }

TEST(Message6Records, StatusOnlyResponse) {
  const Response r{.StatusInfo = StatusInfo{}};
  // Status and reason are written even when zero, three bytes each, which makes the length 06. The
  // empty notice leaves no element.
  EXPECT_EQ(Written(r), Hex("81 06 01 01 00 02 01 00"));

  // Framed with version 6 and with version 5, as the gateway answers.
  for (auto [version, frame] : {std::pair{6, Hex("06 8B 08 81 06 01 01 00 02 01 00 88 56 2C 03")},
                                std::pair{5, Hex("05 8B 08 81 06 01 01 00 02 01 00 34 28 42 B1")}}) {
    // A frame is the version, the tag 8B, the length 08, the eight body bytes and four closing
    // bytes. The body is the same in both rounds, yet the closing bytes differ, so they depend on
    // the version too.
    Message6 m{.Version = static_cast<std::uint8_t>(version), .TlvTag = ResponseTag, .TlvBody = Written(r)};
    codec::BufferWriter w;
    ASSERT_TRUE(m.Write(w).second.IsNil());
    EXPECT_EQ(w.Bytes, frame);
  }
  const Response r101{.StatusInfo = StatusInfo{.StatusCode = 101}};
  // With no version given, the frame starts with 06. Code 101 appears as 65 in hex, and the
  // closing bytes change along with the body.
  Message6 m{.TlvTag = ResponseTag, .TlvBody = Written(r101)};
  codec::BufferWriter w;
  ASSERT_TRUE(m.Write(w).second.IsNil());
  EXPECT_EQ(w.Bytes, Hex("06 8B 08 81 06 01 01 65 02 01 00 52 B2 FC 24"));
}

TEST(Message6Records, RequestRoundTrip) {
  const Bytes packed = Hex("20 24 01 31 54 12 05 09");
  // The three files cover different presence patterns: header and body without a parameter set,
  // header with parameter set and tag but no body, and the bare minimum. Type 200 also checks a
  // byte above 127.
  Request req{
      .TerminalID = TID(),
      .LocalTime = Time(packed),
      .SenderInfo = SenderInfo{.Name = "Quorvel", .SN = "ab", .Version = "10.2.5"},
      .Files = {File{.Type = 1, .Version = 20, .Header = Hex("AA BB"), .Body = Hex("CC")},
                File{.Type = 2, .Version = 2, .Header = Hex("DD"), .CryptoParamSet = 3, .Tag = Hex("EE")},
                File{.Type = 200, .Version = 1}},
  };
  // Elements follow the order in which BuildRequest adds them, not the order of arrival, so moving
  // a step in the builder changes these bytes.
  const Bytes want = Cat({
      El(0x01, Hex("41 42 12 34 56 78 90 12")),
      El(0x02, packed),
      El(0x81, Cat({El(0x01, Bytes{'Q', 'u', 'o', 'r', 'v', 'e', 'l'}), El(0x02, Bytes{'a', 'b'}),
                    El(0x03, Bytes{'1', '0', '.', '2', '.', '5'})})),
      El(0x8F, Cat({El(0x01, {1}), El(0x02, {20}), El(0x03, Hex("AA BB")), El(0x04, Hex("CC"))})),
      El(0x8F, Cat({El(0x01, {2}), El(0x02, {2}), El(0x03, Hex("DD")), El(0x0E, {3}), El(0x0F, Hex("EE"))})),
      El(0x8F, Cat({El(0x01, {200}), El(0x02, {1})})),
  });
  // Stopping here on a mismatch keeps the decoding half from being judged against bytes the
  // encoder does not produce.
  ASSERT_EQ(Written(req), want);

  Request got;
  tlv::UTags unknown;
  ASSERT_TRUE(Unmarshal(got, want, RequestTag, unknown).has_value());
  EXPECT_TRUE(unknown.empty());
  // Validate returns a list of errors, so an empty list means that the required fields are there.
  EXPECT_TRUE(got.Validate().empty());
  EXPECT_EQ(got.TerminalID, req.TerminalID);
  EXPECT_EQ(got.LocalTime, req.LocalTime);
  ASSERT_TRUE(got.SenderInfo.has_value());
  EXPECT_EQ(got.SenderInfo->Name, "Quorvel");
  EXPECT_EQ(got.SenderInfo->SN, "ab");
  EXPECT_EQ(got.SenderInfo->Version, "10.2.5");
  ASSERT_EQ(got.Files.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got.Files[i].Type, req.Files[i].Type);
    EXPECT_EQ(got.Files[i].Version, req.Files[i].Version);
    EXPECT_EQ(got.Files[i].Header, req.Files[i].Header);
    EXPECT_EQ(got.Files[i].Body, req.Files[i].Body);
    EXPECT_EQ(got.Files[i].CryptoParamSet, req.Files[i].CryptoParamSet);
    EXPECT_EQ(got.Files[i].Tag, req.Files[i].Tag);
  }
  // Encoding the decoded record again must reproduce the input, which shows that decoding lost
  // nothing the writer would emit.
  EXPECT_EQ(Written(got), want);
}

TEST(Message6Records, ResponseRoundTripAndPresence) {
  const Response resp{
      .StatusInfo = StatusInfo{.StatusCode = 1, .ReasonCode = 7, .Notice = "ok"},
      .AckFiles = {AckFile{.Status = 0, .Header = Hex("01"), .Body = Hex("02 03"), .Tag = Hex("04")}, AckFile{.Status = 5}},
  };
  // The first acknowledgement has status 0 and still carries its 01 element. The second has
  // nothing but a status, so its value is only 01 01 05.
  const Bytes want = Cat({
      El(0x81, Cat({El(0x01, {1}), El(0x02, {7}), El(0x03, Bytes{'o', 'k'})})),
      El(0x8E, Cat({El(0x01, {0}), El(0x02, Hex("01")), El(0x03, Hex("02 03")), El(0x0F, Hex("04"))})),
      El(0x8E, El(0x01, {5})),
  });
  ASSERT_EQ(Written(resp), want);
  Response got;
  tlv::UTags unknown;
  ASSERT_TRUE(Unmarshal(got, want, ResponseTag, unknown).has_value());
  EXPECT_TRUE(got.Validate().empty());
  EXPECT_EQ(Written(got), want);
  ASSERT_EQ(got.AckFiles.size(), 2u);
  EXPECT_EQ(got.AckFiles[0].Body, Hex("02 03"));
  EXPECT_EQ(got.StatusInfo->Notice, "ok");

  // Presence rules of the writers.
  EXPECT_EQ(Written(Request{.SenderInfo = SenderInfo{}}), Hex("81 00"));
  // An absent optional record leaves no bytes at all, whereas a present but empty one leaves its
  // tag with length 0, as in 81 00. Type, version and status have no absent state and are written
  // whatever their value.
  EXPECT_EQ(Written(Request{}), Bytes{});
  EXPECT_EQ(Written(File{.Type = 3, .Version = 2}), Hex("01 01 03 02 01 02"));
  EXPECT_EQ(Written(AckFile{}), Hex("01 01 00"));
  EXPECT_EQ(Written(Response{.AckFiles = {AckFile{.Status = 2}}}), Hex("8E 03 01 01 02"));
  EXPECT_EQ(*(File{.Type = 3, .Version = 2}).Encode(), Hex("01 01 03 02 01 02"));

  // A file without 0E decodes with CryptoParamSet 0.
  File f{.CryptoParamSet = 9};
  // DecodeFile sets only the fields whose tags arrive, so the record goes back to its defaults
  // before it is decoded into.
  f = File{};
  ASSERT_TRUE(Unmarshal(f, Hex("01 01 03 02 01 02"), 0x8F, unknown).has_value());
  EXPECT_EQ(f.CryptoParamSet, 0);
}

TEST(Message6Records, Limits) {
  struct Case {
    // Wraps one encoded field in its record, and that in a request or response, so that an error
    // picks up the same context as in a whole message.
    std::function<errors::Result<void>(const Bytes&, tlv::UTags&)> decode;
    std::uint8_t tag;
    std::size_t limit;
    std::string message;  // for the size limit + 1
    std::string context;  // "" when none
  };
  auto sender = [](const Bytes& b, tlv::UTags& u) {
    Request r;
    return Unmarshal(r, El(0x81, b), RequestTag, u);
  };
  auto file = [](const Bytes& b, tlv::UTags& u) {
    Request r;
    return Unmarshal(r, El(0x8F, b), RequestTag, u);
  };
  // A notice near its limit of 1024 bytes is too long for El, so the length then comes from
  // tlv::SizeBytes. The short one-byte cases below still go through El.
  auto status = [](const Bytes& b, tlv::UTags& u) {
    Response r;
    return Unmarshal(r, b.size() < 128 ? El(0x81, b) : Cat({Hex("81"), *tlv::SizeBytes(b.size()), b}), ResponseTag, u);
  };
  auto ack = [](const Bytes& b, tlv::UTags& u) {
    Response r;
    return Unmarshal(r, El(0x8E, b), ResponseTag, u);
  };
  // Messages are compared character by character, spelling included, so changing a text in a
  // decoder means changing it here too.
  const Case cases[] = {
      {sender, 0x01, 32, "sender name value size 33 byte, expeted 32 byte or less", "bad sender info value"},
      {sender, 0x02, 64, "sender sn value size 65 byte, expeted 64 byte or less", "bad sender info value"},
      {sender, 0x03, 32, "sender version value size 33 byte, expeted 32 byte or less", "bad sender info value"},
      {file, 0x0F, 32, "tag value size 33 byte, expected 32 byte or less", "bad file value"},
      {ack, 0x0F, 32, "tag value size 33 byte, expected 32 byte or less", "bad ack file value"},
      {status, 0x03, 1024, "status info notice value size 1025 byte, expeted 1024 byte or less", "bad status info value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Tries both sides of the boundary. For a sender name, 32 bytes must pass and 33 must fail.
    for (std::size_t n : {c.limit, c.limit + 1}) {
      const Bytes value(n, 'x');
      const Bytes field = Cat({{c.tag}, *tlv::SizeBytes(n), value});
      tlv::UTags unknown;
      auto res = c.decode(field, unknown);
      if (n == c.limit) {
        EXPECT_TRUE(res.has_value()) << errors::Detailed(res.error());
        continue;
      }
      ASSERT_FALSE(res.has_value());
      // Text() gives only the underlying error. The sizes and the record's context are found in
      // the call log, reason before context.
      EXPECT_EQ(res.error().Text(), "bad message tlv syntax");
      EXPECT_TRUE(errors::Is(res.error(), ErrBadMessageTlvSyntax));
      EXPECT_EQ(Messages(res.error()), (std::vector<std::string>{c.message, c.context}));
    }
  }

  // One-byte fields: any other length is refused.
  struct OneByte {
    std::function<errors::Result<void>(const Bytes&, tlv::UTags&)> decode;
    std::uint8_t tag;
    std::string message;
    std::string context;
  };
  // These messages keep their %v because each is tried with two lengths, and the expected text is
  // formatted inside the loop.
  const OneByte ones[] = {
      {file, 0x01, "type size %v byte, expected 1 byte", "bad file value"},
      {file, 0x02, "version size %v byte, expected 1 byte", "bad file value"},
      {file, 0x0E, "crypto param set size %v byte, expected 1 byte", "bad file value"},
      {ack, 0x01, "status size %v byte, expected 1 byte", "bad ack file value"},
      {status, 0x01, "status code size %v byte, expected 1 byte", "bad status info value"},
      {status, 0x02, "reason code size %v byte, expected 1 byte", "bad status info value"},
  };
  for (const auto& c : ones) {
    // 0 and 2 are the neighbours of the one accepted length. The empty value matters most, since
    // it has no first byte to read.
    for (std::size_t n : {0, 2}) {
      tlv::UTags unknown;
      auto res = c.decode(El(c.tag, Bytes(n, 1)), unknown);
      ASSERT_FALSE(res.has_value()) << c.message;
      EXPECT_EQ(res.error().Text(), "bad message tlv syntax");
      EXPECT_EQ(Messages(res.error()), (std::vector<std::string>{format::Sprintf(c.message, n), c.context}));
    }
  }
}

TEST(Message6Records, OnceAndLastWins) {
  // One list serves all decodes of this test, and the check at the end shows that none of them
  // reported a path.
  tlv::UTags unknown;
  // Two 01 in a file: duplicate, under the file's context; the file is not added.
  Request r;
  // The file is built in a local variable and added only after it decoded, so a failure halfway
  // leaves the request's list as it was.
  auto res = Unmarshal(r, El(0x8F, Cat({El(0x01, {1}), El(0x01, {2})})), RequestTag, unknown);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Text(), "duplicate tag");
  EXPECT_TRUE(errors::Is(res.error(), tlv::ErrDuplicateTag));
  EXPECT_EQ(Messages(res.error()), (std::vector<std::string>{"tag 01 found more than 1 time", "bad file value"}));
  EXPECT_TRUE(r.Files.empty());

  // Two 02 in a file: the second value stays.
  Request r2;
  // DecodeFile reads the version without the single-tag check that guards its other fields, so 6
  // simply overwrites 5.
  ASSERT_TRUE(Unmarshal(r2, El(0x8F, Cat({El(0x01, {1}), El(0x02, {5}), El(0x02, {6})})), RequestTag, unknown));
  ASSERT_EQ(r2.Files.size(), 1u);
  EXPECT_EQ(r2.Files[0].Version, 6);

  // Two 01 in an acknowledgement: the second stays; two 02 are refused.
  Response a;
  // Status plays the same part here as the version does in a file: it alone bypasses the
  // single-tag check.
  ASSERT_TRUE(Unmarshal(a, El(0x8E, Cat({El(0x01, {3}), El(0x01, {4})})), ResponseTag, unknown));
  EXPECT_EQ(a.AckFiles.at(0).Status, 4);
  Response a2;
  res = Unmarshal(a2, El(0x8E, Cat({El(0x02, {3}), El(0x02, {4})})), ResponseTag, unknown);
  EXPECT_EQ(Messages(res.error()), (std::vector<std::string>{"tag 02 found more than 1 time", "bad ack file value"}));

  // Repeated record-level tags.
  struct Dup {
    Bytes children;
    std::uint8_t tag;
  } dups[] = {
      {Cat({El(0x81, {}), El(0x81, {})}), 0x81},
      {Cat({El(0x01, Hex("41 42 12 34 56 78 90 12")), El(0x01, Hex("41 42 12 34 56 78 90 12"))}), 0x01},
      {Cat({El(0x02, Hex("20 24 01 31 54 12 05 09")), El(0x02, Hex("20 24 01 31 54 12 05 09"))}), 0x02},
  };
  for (const auto& d : dups) {
    Request q;
    res = Unmarshal(q, d.children, RequestTag, unknown);
    ASSERT_FALSE(res.has_value());
    // There is only one message because the repeat is refused before the field's own reader runs,
    // and that reader is what would add a context such as "bad sender info value".
    EXPECT_EQ(Messages(res.error()), (std::vector<std::string>{format::Sprintf("tag %02x found more than 1 time", d.tag)}));
  }
  Response s;
  res = Unmarshal(s, Cat({El(0x81, Hex("01 01 00 02 01 00")), El(0x81, {})}), ResponseTag, unknown);
  EXPECT_EQ(Messages(res.error()), (std::vector<std::string>{"tag 81 found more than 1 time"}));

  // Any number of files, in order; none gives an empty list.
  Request many;
  Bytes files;
  // Each file takes 8 bytes, 560 in all, and carries its index as the type, so a lost or swapped
  // file shows up in the comparison.
  for (std::uint8_t i = 0; i < 70; ++i) files = Cat({files, El(0x8F, Cat({El(0x01, {i}), El(0x02, {1})}))});
  ASSERT_TRUE(Unmarshal(many, files, RequestTag, unknown));
  ASSERT_EQ(many.Files.size(), 70u);
  for (std::uint8_t i = 0; i < 70; ++i) EXPECT_EQ(many.Files[i].Type, i);
  EXPECT_TRUE(unknown.empty());
}

TEST(Message6Records, UnknownTagPaths) {
  // An unknown 05 inside a file, then an unknown constructed 90 in the request whose children
  // would not even decode as records.
  const Bytes children = Cat({
      El(0x01, Hex("41 42 12 34 56 78 90 12")),
      El(0x8F, Cat({El(0x01, {1}), El(0x05, Hex("AA")), El(0x02, {1})})),
      El(0x90, Cat({El(0x01, Hex("01 02")), El(0x01, Hex("03"))})),
      El(0x03, Hex("00")),
      El(0x81, Cat({El(0x04, {}), El(0x01, Bytes{'n'})})),
  });
  Request r;
  tlv::UTags unknown;
  ASSERT_TRUE(Unmarshal(r, children, RequestTag, unknown).has_value());
  // Each path is the parent tag and the unknown tag. 8f.05 comes first because a nested list is
  // appended as soon as its record is done. The unknown 90 is reported once, without a look at its
  // children.
  EXPECT_EQ(unknown.String(), "8f.05,8a.90,8a.03,81.04");
  EXPECT_EQ(r.Files.size(), 1u);
  EXPECT_EQ(r.SenderInfo->Name, "n");

  // The list passed in is extended, and a response reports under its own tags.
  Response resp;
  ASSERT_TRUE(Unmarshal(resp, Cat({El(0x8E, Cat({El(0x01, {0}), El(0x07, {})})), El(0x11, {})}), ResponseTag, unknown));
  EXPECT_EQ(unknown.String(), "8f.05,8a.90,8a.03,81.04,8e.07,8b.11");
}

TEST(Message6Records, FieldValuesAndValidation) {
  tlv::UTags unknown;
  // A terminal id of 9 bytes: the identifier's reason, the first 8 bytes in the context.
  Request r;
  auto res = Unmarshal(r, El(0x01, Hex("41 42 12 34 56 78 90 12 34")), RequestTag, unknown);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Text(), "bad terminal id value size 9, it should be 8");
  // back() picks the outermost context. The value has nine bytes but only eight are printed, so
  // the closing 34 is missing.
  EXPECT_EQ(Messages(res.error()).back(), "bad terminal id value 4142123456789012");

  Request t;
  // The fifth byte is 00 where the accepted time used above has 54. UnpackTime refuses it, and the
  // context shows the raw bytes.
  res = Unmarshal(t, El(0x02, Hex("20 24 01 31 00 12 05 09")), RequestTag, unknown);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(Messages(res.error()).back(), "bad local time value 2024013100120509");

  // A request without children decodes empty and reports both missing fields.
  Request empty;
  // Decoding does not insist on required fields. Only Validate reports them, so a caller that
  // needs them has to call both.
  ASSERT_TRUE(Unmarshal(empty, {}, RequestTag, unknown).has_value());
  auto errs = empty.Validate();
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(Messages(errs[0]), std::vector<std::string>{"field terminal id is not found"});
  EXPECT_EQ(Messages(errs[1]), std::vector<std::string>{"field local time is not found"});
  for (const auto& e : errs) EXPECT_TRUE(errors::Is(e, ErrBadMessageTlvSyntax));
  Request half{.TerminalID = TID()};
  ASSERT_EQ(half.Validate().size(), 1u);
  EXPECT_EQ(Messages(half.Validate()[0]), std::vector<std::string>{"field local time is not found"});

  Response none;
  errs = none.Validate();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(Messages(errs[0]), std::vector<std::string>{"field status info is not found"});
  // Only the presence of the status info counts, so one with all defaults is enough.
  EXPECT_TRUE(Response{.StatusInfo = StatusInfo{}}.Validate().empty());
  EXPECT_TRUE(File{}.Validate().empty());

  // Texts keep their bytes as they are.
  Request s;
  const Bytes raw = {0xFF, 0x00, 'a'};
  ASSERT_TRUE(Unmarshal(s, El(0x81, El(0x01, raw)), RequestTag, unknown));
  // The explicit length 3 is needed because the string would otherwise end at the zero byte.
  EXPECT_EQ(s.SenderInfo->Name, std::string("\xFF\0a", 3));
}

TEST(Message6Records, WriteTooLong) {
  // 2097152 is one more than the longest value an element can have, so the error names the body's
  // own size.
  File f{.Type = 1, .Body = Bytes(2097152)};
  codec::BufferWriter w;
  auto [n, err] = f.Write(w);
  EXPECT_EQ(err.Text(), "illegal size value 2097152");
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(w.Bytes.empty());
  // A body within the limit whose file element is not: nothing of the request is written.
  Request r{.TerminalID = TID(), .Files = {File{.Type = 1, .Body = Bytes(2097151)}}};
  auto [rn, rerr] = r.Write(w);
  // 4 is the tag and length of the body element, and 6 is the type and version elements at three
  // bytes each, giving 2097161. The terminal id precedes the file but is not written either,
  // because encoding finishes before the writer is touched.
  EXPECT_EQ(rerr.Text(), format::Sprintf("illegal size value %v", 2097151 + 4 + 6));
  EXPECT_EQ(rn, 0u);
  EXPECT_TRUE(w.Bytes.empty());
}

TEST(Message6Records, TextForm) {
  const File f{.Type = 1, .Version = 2, .Header = Hex("AB"), .Body = Hex("CD EF"), .CryptoParamSet = 0, .Tag = {}};
  // Byte fields print as lower-case hex, and empty ones keep their line with nothing after the
  // colon.
  EXPECT_EQ(format::Sprintf("%v", f),
            "File.Type: 1\nFile.Version: 2\nFile.Header: ab\nFile.Body: cdef\nFile.CryptoParamSet: 0\nFile.Tag: \n");
  EXPECT_EQ(format::Sprintf("%2s", StatusInfo{.StatusCode = 11, .Notice = "x"}),
            "  StatusInfo.StatusCode: 11\n  StatusInfo.ReasonCode: 0\n  StatusInfo.Notice: x\n");
  // Under %q the width is ignored: no line is indented, and the line breaks appear escaped inside
  // the quotes.
  EXPECT_EQ(format::Sprintf("%4q", SenderInfo{.Name = "n"}),
            "\"SenderInfo.Name: n\\nSenderInfo.SN: \\nSenderInfo.Version: \\n\"");
  EXPECT_EQ(format::Sprintf("%v", AckFile{.Status = 3, .Body = Hex("01")}),
            "AckFile.Status: 3\nAckFile.Header: \nAckFile.Body: 01\nAckFile.Tag: \n");
  EXPECT_EQ(format::Sprintf("%d", f), "");
}

// The frame built in place is byte for byte the frame of the encoded value, for requests of
// every size class of the length (one, two and three length bytes).
TEST(Message6Request, FrameInPlaceEqualsTheFramedValue) {
  // Without files the value has 101 bytes, with one file of empty body 131, and with 64 files of
  // 4096 bytes more than 262144, so the outer length is tried in each of its widths.
  for (std::size_t files : {0u, 1u, 3u, 64u}) {
    for (std::size_t body : {0u, 10u, 200u, 4096u}) {
      Request r;
      r.TerminalID = *codec::NewTerminalID(std::vector<std::uint8_t>{'A', 'B', 1, 2, 3, 4, 5, 6});
      r.LocalTime = std::chrono::sys_seconds(std::chrono::seconds(1700000000));
      r.SenderInfo = SenderInfo{.Name = "Quorvel", .SN = std::string(64, 'a'), .Version = "10"};
      for (std::size_t i = 0; i < files; ++i) {
        r.Files.push_back(File{.Type = 1, .Version = 20, .Header = std::vector<std::uint8_t>(20, 7),
                               .Body = std::vector<std::uint8_t>(body, static_cast<std::uint8_t>(i))});
      }
      // The reference frame takes two steps: the children are written to a buffer, then Message6
      // wraps them. Frame has to reach the same bytes in one.
      codec::BufferWriter value;
      ASSERT_TRUE(r.Write(value).second.IsNil());
      Message6 m{.TlvTag = RequestTag, .TlvBody = value.Bytes};
      codec::BufferWriter want;
      ASSERT_TRUE(m.Write(want).second.IsNil());
      for (std::uint8_t version : {std::uint8_t{6}, std::uint8_t{5}}) {
        auto got = r.Frame(version);
        ASSERT_TRUE(got.has_value()) << got.error().Text();
        std::vector<std::uint8_t> expected = want.Bytes;
        expected[0] = version;
        // Replacing the first byte is enough only for version 6. The closing bytes depend on the
        // version, so the version 5 frame is built by its own message type.
        if (version != 6) {
          BasicMessage<5> m5{.TlvTag = RequestTag, .TlvBody = value.Bytes};
          codec::BufferWriter w5;
          ASSERT_TRUE(m5.Write(w5).second.IsNil());
          expected = w5.Bytes;
        }
        EXPECT_EQ(std::vector<std::uint8_t>(got->Bytes().begin(), got->Bytes().end()), expected)
            << files << " files of " << body;
      }
    }
  }
  // Too long a value is refused, as Write refuses it.
  Request big;
  // The body of 2097141 bytes plus 4 for its header and 6 for type and version makes a file value
  // of exactly 2097151, which still fits. Its own header of 4 takes the request value to 2097155,
  // so the refusal comes from the outermost length.
  big.Files.push_back(File{.Type = 1, .Version = 20, .Body = std::vector<std::uint8_t>(2097151 - 10)});
  auto refused = big.Frame();
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Text().find("illegal size value"), std::string::npos) << refused.error().Text();
}

}  // namespace
}  // namespace orvane::gw::message::message6
