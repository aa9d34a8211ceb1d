/*
 * Checks receipt decoding against bodies built in memory, either element by element with
 * tlv::Builder or whole with BodyWriter. Body and ItemBody wrap the elements under test,
 * DecodeBody runs them through Receipt::Decode, and the tests compare the record or the chain of
 * error messages. Full supplies a filled record and KeptBy works out what a given format should
 * retain of it. Most tests loop over the formats, so a rule that holds for one is shown to hold
 * for its neighbours. The last test compares the tag name tables with what the writer emits.
 */
#include "orvane/common/lib/receipt/older/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/receipt/older/body_writer_test.h"

namespace orvane::common::lib::receipt::older {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::BodyWriter;

// The formats that have refund info and extra info. Format 4 skips both containers, so tests that
// expect them to be read loop over this list.
const Format* const kReceiptFormats[] = {&Format5(), &Format6(), &Format7(), &Format8(), &Format9(), &Format10()};
const Format* const kAllFormats[] = {&Format4(), &Format5(), &Format6(), &Format7(),
                                     &Format8(), &Format9(), &Format10()};

// Messages come out innermost first, so back() is the outermost container's context. The reason is
// not always among them: for a duplicate tag it shows only in Text().
std::vector<std::string> Messages(const errors::Error& e) {
  std::vector<std::string> out;
  for (const auto& c : e->CallLog) out.push_back(c.Message);
  return out;
}

// Decodes a body (one element 8d) with the format's receipt decoder.
errors::Result<Receipt> DecodeBody(const Format& f, std::span<const std::uint8_t> body) {
  auto tvs = TRY(tlv::Decode(body));
  // The body must hold exactly one outer element. Its tag is not compared with 8d, since only the
  // children are passed on.
  if (tvs.size() != 1) return errors::Errorf("want one element");
  Receipt r;
  // On failure the partly filled receipt is dropped and just the error comes back; a test that
  // wants to see the remains has to call Decode itself.
  TRY(r.Decode(f, tvs.front().TVs));
  return r;
}

// A body whose receipt holds the elements `fill` adds (after a valid time).
template <class F>
Bytes Body(F fill) {
  // The result of Finish is dereferenced unchecked, so fill must close whatever it opens.
  tlv::Builder b;
  b.Open(0x8d);
  fill(b);
  b.Close();
  return *std::move(b).Finish();
}

// A body of one item with the elements `fill` adds after a price.
template <class F>
Bytes ItemBody(F fill) {
  return Body([&](tlv::Builder& b) {
    b.Open(0x8c);
    // Packed numbers are read from the last hex digit to the first, so 05 is a price of 50. As the
    // price is already present, a fill that adds 06 again produces a duplicate tag.
    b.Add(0x06, Bytes{0x05});
    fill(b);
    b.Close();
  });
}

// Nearly every field gets a value other than its default, so that a field lost in decoding shows
// up in the comparison. Both CommissionTIN and CommissionInfo are set although no format carries
// the two together; KeptBy removes what does not apply. A new record field needs a value here, or
// the round trip proves nothing about it.
Receipt Full() {
  Receipt r;
  r.ReceivedCash = 150000;
  r.ReceivedCard = 2500;
  // 2024-01-31 08:05:09 UTC, in whole seconds.
  r.Time = std::chrono::sys_seconds{std::chrono::seconds{1706688309}};
  r.Type = 1;
  // A present zero: it differs from an absent value, so the comparison fails if the decoder drops
  // it.
  r.OverwriteTotalVAT = 0;
  r.RefundInfo.emplace();
  // Eight bytes, the one length a terminal id may have, so the result can be dereferenced
  // directly.
  r.RefundInfo->TerminalID = *codec::NewTerminalID(Bytes{'A', 'B', 0x12, 0x34, 0x56, 0x78, 0x90, 0x12});
  r.RefundInfo->ReceiptSeq = 77;
  // One day before the receipt, so mixing up the two times would be noticed.
  r.RefundInfo->DateTime = r.Time - std::chrono::hours{24};
  r.RefundInfo->FiscalSign = {1, 2, 3, 4, 5, 6};
  r.Location = Location{69.2401, 41.2995};
  for (int i = 0; i < 2; ++i) {
    ReceiptItem it;
    // The Cyrillic name exercises the code page conversion and the Latin one plain letters.
    it.Name = i == 0 ? "Нон" : "Milk";
    it.Barcode = "4780000000017";
    it.Label = "label";
    it.SPIC = "10101001001000000";
    it.Units = 1;
    it.PackageCode = "1234567";
    it.OwnerType = 2;
    // 100000 and 100001: the items differ in price as well as in name, which exposes a swapped
    // order.
    it.Price = 100000 + static_cast<std::uint64_t>(i);
    it.VATPercent = 12;
    it.VAT = 10714;
    it.Amount = 1000;
    it.Discount = 100;
    it.Other = 50;
    it.CommissionInfo = CommissionInfo{"123456789", "12345678901234"};
    it.CommissionTIN = "987654321";
    r.Items.push_back(it);
  }
  // Filled by position, so the values must follow the member order of ExtraInfo. Two neighbouring
  // strings exchanged there would still compile.
  r.ExtraInfo = ExtraInfo{"123456789", "12345678901234", "01A123BC", "998901234567", "qr-1", 3, 5000,
                          "pptid-1",   7,                "8600123412341234", "other"};
  return r;
}

// The record a format keeps of Full().
Receipt KeptBy(const Format& f, Receipt r) {
  // These flags mirror the ones the decoders test. Fields are put back to their defaults rather
  // than ignored because the records are compared whole. The receipt is taken by value, which
  // leaves the caller's copy intact. A new flag in Decode needs its line here too.
  if (!f.RefundInfo) r.RefundInfo.reset();
  if (!f.ExtraInfo) r.ExtraInfo.reset();
  for (ReceiptItem& it : r.Items) {
    if (!f.ItemPackageCode) it.PackageCode.clear();
    if (!f.ItemOwnerType) it.OwnerType.reset();
    if (!f.ItemCommissionInfo) it.CommissionInfo.reset();
    if (!f.ItemCommissionTIN) it.CommissionTIN.clear();
  }
  // The extra info may have been removed just above, so its fields are touched only when it is
  // still there.
  if (r.ExtraInfo) {
    if (!f.ExtraQRPayment) {
      r.ExtraInfo->QRPaymentID.clear();
      r.ExtraInfo->QRPaymentProvider = 0;
    }
    if (!f.ExtraCashedOut) r.ExtraInfo->CashedOutFromCard = 0;
    if (!f.ExtraCard) {
      r.ExtraInfo->PPTID.clear();
      r.ExtraInfo->CardType = 0;
      r.ExtraInfo->CardNumber.clear();
    }
  }
  return r;
}

TEST(ReceiptOlder, EveryFormatReadsWhatItsWriterWrote) {
  for (const Format* f : kAllFormats) {
    // A body of format 10 holds more fields: each format reads its own and skips the rest.
    for (const Format* writer : {f, &Format10()}) {
      // KeptBy is applied twice because a field survives only if the writer's format emits it and
      // the reader's format knows it. Format 4 reading a format 10 body gets neither commission
      // field: the TIN was never written and the commission info is skipped.
      const Receipt want = KeptBy(*f, KeptBy(*writer, Full()));
      auto got = DecodeBody(*f, BodyWriter(*writer).Body(Full()));
      ASSERT_TRUE(got.has_value()) << f->Version << errors::Detailed(got.error());
      EXPECT_EQ(*got, want) << "format " << f->Version << " written as " << writer->Version;
    }
  }
}

// Units stands in for the plain number fields, with values at and just past the limits of the
// packed form.
TEST(ReceiptOlder, NumberValues) {
  struct Case {
    const char* name;
    Bytes value;
    std::uint64_t units;  // when it decodes
    // An empty reason marks a case that must decode.
    std::string reason;   // else
    std::string context;
  };
  // The digits run backwards: 21 is 12, and 10 00 00 00 00 00 00 90 read from its end is
  // 0900000000000001. In the nine-byte case the length is refused, and the context prints the
  // first eight bytes only. The position in the bad digit's message counts bytes from 0, so 1a in
  // the second byte is at 1.
  const Case cases[] = {
      {"empty", {}, 0, "", ""},
      {"one byte", {0x21}, 12, "", ""},
      {"eight bytes", {0x10, 0, 0, 0, 0, 0, 0, 0x90}, 900000000000001ULL, "", ""},
      {"nine bytes", {1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, "bad bcd number len 9, should be 8 or less",
       "bad units value 0102030405060708"},
      {"bad nibble", {0x00, 0x1A}, 0, "not a bcd digit at 1: 1a", "bad units value 001a"},
  };
  for (const Format* f : kAllFormats) {
    for (const Case& c : cases) {
      auto r = DecodeBody(*f, ItemBody([&](tlv::Builder& b) { b.Add(0x05, c.value); }));
      if (c.reason.empty()) {
        ASSERT_TRUE(r.has_value()) << c.name << errors::Detailed(r.error());
        ASSERT_EQ(r->Items.size(), 1u);
        EXPECT_EQ(r->Items[0].Units, c.units) << c.name;
        continue;
      }
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Text(), c.reason) << c.name;
      const auto m = Messages(r.error());
      // The field's context is searched for instead of expected at a fixed place, because the
      // packed reader may add messages of its own before it. Only the item's context has a known
      // position, the last.
      EXPECT_NE(std::find(m.begin(), m.end(), c.context), m.end()) << c.name << " " << errors::Detailed(r.error());
      EXPECT_EQ(m.back(), "failed to decode receipt item struct");
    }
  }
}

TEST(ReceiptOlder, BadPriceErrorChainAndItemsBeforeIt) {
  for (const Format* f : kAllFormats) {
    // Three items with prices 10, unreadable and 20. The low half of 0a is not a decimal digit, so
    // decoding ends at the second item and the third is never reached.
    const Bytes body = Body([](tlv::Builder& b) {
      b.Open(0x8c).Add(0x06, Bytes{0x01}).Close();
      b.Open(0x8c).Add(0x06, Bytes{0x0A}).Close();
      b.Open(0x8c).Add(0x06, Bytes{0x02}).Close();
    });
    // Decoded by hand, not through DecodeBody, because the receipt has to be inspected after the
    // failure.
    auto tvs = tlv::Decode(body).value();
    Receipt r;
    auto e = r.Decode(*f, tvs.front().TVs);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().Text(), "not a bcd digit at 0: 0a");
    // The whole chain is compared: the digit, the packed number, the field and the container each
    // add one message, from the inside outwards.
    EXPECT_EQ(Messages(e.error()), (std::vector<std::string>{"not a bcd digit at 0: 0a", "not a bcd number 0a",
                                                             "bad price value 0a",
                                                             "failed to decode receipt item struct"}));
    ASSERT_EQ(r.Items.size(), 1u);  // the failed item is not appended
    EXPECT_EQ(r.Items[0].Price, 10u);
  }
}

TEST(ReceiptOlder, RepeatedTags) {
  for (const Format* f : kAllFormats) {
    // Both values are readable numbers, so the repetition alone causes the failure.
    auto twice = DecodeBody(*f, Body([](tlv::Builder& b) { b.Add(0x01, Bytes{0x01}).Add(0x01, Bytes{0x02}); }));
    ASSERT_FALSE(twice.has_value());
    EXPECT_EQ(twice.error().Text(), "duplicate tag");
    EXPECT_EQ(Messages(twice.error()).back(), "tag 01 found more than 1 time");

    // ItemBody has already written a price; this second one is the duplicate. The error then
    // passes through the item and gains its context, unlike the top-level case above.
    auto in_item = DecodeBody(*f, ItemBody([](tlv::Builder& b) { b.Add(0x06, Bytes{0x01}); }));
    ASSERT_FALSE(in_item.has_value());
    EXPECT_EQ(Messages(in_item.error()),
              (std::vector<std::string>{"tag 06 found more than 1 time", "failed to decode receipt item struct"}));

    // The same tag in two items, and two items in their order.
    auto two = DecodeBody(*f, Body([](tlv::Builder& b) {
      b.Open(0x8c).Add(0x06, Bytes{0x01}).Add(0x02, "a").Close();
      b.Open(0x8c).Add(0x06, Bytes{0x02}).Add(0x02, "b").Close();
    }));
    ASSERT_TRUE(two.has_value()) << errors::Detailed(two.error());
    ASSERT_EQ(two->Items.size(), 2u);
    EXPECT_EQ(two->Items[0].Barcode, "a");
    EXPECT_EQ(two->Items[1].Price, 20u);

    // Nested records fall under the same rule as plain fields, even when they are empty. Only the
    // items escape it.
    auto two_locations = DecodeBody(*f, Body([](tlv::Builder& b) {
      b.Open(0x8e).Close();
      b.Open(0x8e).Close();
    }));
    ASSERT_FALSE(two_locations.has_value());
    EXPECT_EQ(Messages(two_locations.error()).back(), "tag 8e found more than 1 time");
  }
}

// Most bodies here hold something that would fail if the tag were read, such as ff as a number or
// a tag given twice, so success itself shows the skip. Where the value is acceptable, as 50 (the
// number 5) in tag 07, the untouched field is the evidence.
TEST(ReceiptOlder, TagsAFormatLacksAreSkipped) {
  struct Case {
    const Format* f;
    const char* path;
    Bytes body;
    // A plain function pointer suffices because the lambdas in the table capture nothing.
    bool (*untouched)(const Receipt&);
  };
  const Case cases[] = {
      {&Format9(), "8d.8c.13", ItemBody([](tlv::Builder& b) { b.Add(0x13, Bytes{0xFF}); }),
       [](const Receipt& r) { return r.Items.size() == 1; }},
      {&Format9(), "8d.05", Body([](tlv::Builder& b) { b.Add(0x05, Bytes{0xFF, 0xFF}); }),
       [](const Receipt& r) { return r.ReceivedCash == 0; }},
      {&Format5(), "8d.8c.11", ItemBody([](tlv::Builder& b) { b.Add(0x11, "pc").Add(0x11, "pc"); }),
       [](const Receipt& r) { return r.Items.at(0).PackageCode.empty(); }},
      {&Format7(), "8d.8f.07", Body([](tlv::Builder& b) { b.Open(0x8f).Add(0x07, Bytes{0x50}).Close(); }),
       [](const Receipt& r) { return r.ExtraInfo && r.ExtraInfo->CashedOutFromCard == 0; }},
      {&Format8(), "8d.8c.12", ItemBody([](tlv::Builder& b) { b.Add(0x12, Bytes{0xAA}); }),
       [](const Receipt& r) { return !r.Items.at(0).OwnerType; }},
      {&Format4(), "8d.8c.81.01", ItemBody([](tlv::Builder& b) { b.Open(0x81).Add(0x01, "x").Close(); }),
       [](const Receipt& r) { return !r.Items.at(0).CommissionInfo; }},
      {&Format9(), "8d.8c.0c", ItemBody([](tlv::Builder& b) { b.Add(0x0c, "tin"); }),
       [](const Receipt& r) { return r.Items.at(0).CommissionTIN.empty(); }},
  };
  for (const Case& c : cases) {
    auto r = DecodeBody(*c.f, c.body);
    ASSERT_TRUE(r.has_value()) << c.path << errors::Detailed(r.error());
    EXPECT_TRUE(c.untouched(*r)) << c.path;
    // The tag table must agree with the decoder: a path that is skipped has no name in that
    // format.
    EXPECT_FALSE(c.f->ReceiptTagNames().Contains(c.path)) << c.path;
  }
}

TEST(ReceiptOlder, NarrowAndLenientNumbers) {
  for (const Format* f : kAllFormats) {
    // 00 30 read from its end is 0300, that is 300, and 300 - 256 = 44.
    auto r = DecodeBody(*f, ItemBody([](tlv::Builder& b) { b.Add(0x07, Bytes{0x00, 0x30}); }));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Items[0].VATPercent, 44);  // 300 mod 256
  }
  for (const Format* f : {&Format7(), &Format8(), &Format9()}) {
    // 00 00 70 is 70000 and 70000 - 65536 = 4464, so a readable number too large for 16 bits wraps
    // and does not become 0.
    auto r = DecodeBody(*f, Body([](tlv::Builder& b) { b.Open(0x8f).Add(0x06, Bytes{0x00, 0x00, 0x70}).Close(); }));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->ExtraInfo->QRPaymentProvider, 4464);  // 70000 mod 65536
    // The two ways a packed number is refused: a digit above 9, and nine bytes where eight are
    // allowed.
    for (const Bytes& bad : {Bytes{0x0A}, Bytes(9, 0x11)}) {
      auto lenient = DecodeBody(*f, Body([&](tlv::Builder& b) {
        // The TIN comes after the bad numbers on purpose, since reading it proves that they did
        // not end decoding. Format 7 skips tag 07, so its zero there is simply the default.
        b.Open(0x8f).Add(0x06, bad).Add(0x07, bad).Add(0x01, "tin").Close();
      }));
      ASSERT_TRUE(lenient.has_value()) << errors::Detailed(lenient.error());
      EXPECT_EQ(lenient->ExtraInfo->QRPaymentProvider, 0);
      EXPECT_EQ(lenient->ExtraInfo->CashedOutFromCard, 0u);
      EXPECT_EQ(lenient->ExtraInfo->TIN, "tin");  // decoding went on
    }
  }
}

TEST(ReceiptOlder, Location) {
  struct Case {
    const char* text;
    double want;
    bool ok;
  };
  for (const Format* f : kAllFormats) {
    // With commas read as points, "69,24,01" turns into "69.24.01", which is no number. "1e999" is
    // well formed but exceeds the range of a double. An empty text is refused too, unlike an empty
    // packed number, which is 0.
    for (const Case c : {Case{"69,2401", 69.2401, true}, Case{"69.2401", 69.2401, true}, Case{"-1", -1, true},
                         Case{"69,24,01", 0, false}, Case{"", 0, false}, Case{"1e999", 0, false},
                         Case{"abc", 0, false}}) {
      // The latitude is valid in each case and follows the longitude, so a failure can come only
      // from the longitude.
      auto r = DecodeBody(*f, Body([&](tlv::Builder& b) { b.Open(0x8e).Add(0x01, c.text).Add(0x02, "41,3").Close(); }));
      if (c.ok) {
        ASSERT_TRUE(r.has_value()) << c.text;
        EXPECT_DOUBLE_EQ(r->Location->Longitude, c.want);
        EXPECT_DOUBLE_EQ(r->Location->Latitude, 41.3);
        continue;
      }
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(Messages(r.error()),
                (std::vector<std::string>{"bad longitude value", "failed to decode location struct"}))
          << c.text;
    }
    // A lone latitude shows that it is checked without a longitude before it and has its own
    // message.
    auto lat = DecodeBody(*f, Body([](tlv::Builder& b) { b.Open(0x8e).Add(0x02, "x").Close(); }));
    ASSERT_FALSE(lat.has_value());
    EXPECT_EQ(Messages(lat.error()).front(), "bad latitude value");
  }
}

TEST(ReceiptOlder, ExtraAndRefundInfo) {
  for (const Format* f : kReceiptFormats) {
    // An empty container gives a record with default fields, whereas a body without the container
    // gives no record at all. Callers can tell the two apart.
    auto empty = DecodeBody(*f, Body([](tlv::Builder& b) { b.Open(0x8f).Close(); }));
    ASSERT_TRUE(empty.has_value());
    ASSERT_TRUE(empty->ExtraInfo.has_value());
    EXPECT_EQ(*empty->ExtraInfo, ExtraInfo{});
    auto none = DecodeBody(*f, Body([](tlv::Builder& b) { b.Add(0x04, Bytes{0x01}); }));
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->ExtraInfo.has_value());
    EXPECT_FALSE(none->RefundInfo.has_value());

    // Seven bytes, one short of a terminal id.
    auto short_id = DecodeBody(*f, Body([](tlv::Builder& b) {
      b.Open(0x8d).Add(0x01, Bytes{'A', 'B', 1, 2, 3, 4, 5}).Close();
    }));
    ASSERT_FALSE(short_id.has_value());
    EXPECT_EQ(short_id.error().Text(), "bad terminal id value size 7, it should be 8");
    const auto m = Messages(short_id.error());
    // Guards the index below: with fewer than two messages, m.size() - 2 would wrap around.
    ASSERT_GE(m.size(), 2u);
    EXPECT_EQ(m[m.size() - 2], "bad terminal id value 41420102030405");
    EXPECT_EQ(m.back(), "failed to decode refund info struct");

    // Empty, one byte and forty bytes: the sign is kept at whatever length it arrives, with no
    // error for an unusual size.
    for (const Bytes& sign : {Bytes{}, Bytes{1}, Bytes(40, 7)}) {
      auto r = DecodeBody(*f, Body([&](tlv::Builder& b) { b.Open(0x8d).Add(0x04, sign).Close(); }));
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->RefundInfo->FiscalSign, sign);
    }
    // Neither half of ff is a decimal digit. Unlike the lenient numbers of the extra info, the
    // receipt number makes the whole receipt fail.
    auto bad_seq = DecodeBody(*f, Body([](tlv::Builder& b) { b.Open(0x8d).Add(0x02, Bytes{0xFF}).Close(); }));
    ASSERT_FALSE(bad_seq.has_value());
    EXPECT_EQ(Messages(bad_seq.error()).back(), "failed to decode refund info struct");
  }
}

TEST(ReceiptOlder, CardExtrasOfFormat10) {
  struct Case {
    Bytes card_type;
    std::uint8_t want;
  };
  // Empty, one byte and three bytes: extra bytes after the first are ignored, even ff, because the
  // card type is a raw byte and not a packed number.
  for (const Case& c : {Case{{}, 0}, Case{{0x05}, 5}, Case{{0x07, 0x09, 0xFF}, 7}}) {
    auto r = DecodeBody(Format10(), Body([&](tlv::Builder& b) {
      b.Open(0x8f).Add(0x08, "ppt").Add(0x09, c.card_type).Add(0x0b, "8600").Close();
    }));
    ASSERT_TRUE(r.has_value()) << errors::Detailed(r.error());
    EXPECT_EQ(r->ExtraInfo->CardType, c.want);
    EXPECT_EQ(r->ExtraInfo->PPTID, "ppt");
    EXPECT_EQ(r->ExtraInfo->CardNumber, "8600");
  }
  // The card type has a setter of its own but still goes through the tag reader, so a repeat is
  // caught.
  auto twice = DecodeBody(Format10(), Body([](tlv::Builder& b) {
    b.Open(0x8f).Add(0x09, Bytes{1}).Add(0x09, Bytes{2}).Close();
  }));
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().Text(), "duplicate tag");
  // Format 9 skips them, even repeated.
  auto skipped = DecodeBody(Format9(), Body([](tlv::Builder& b) {
    b.Open(0x8f).Add(0x09, Bytes{1}).Add(0x09, Bytes{2}).Add(0x08, "ppt").Close();
  }));
  ASSERT_TRUE(skipped.has_value());
  EXPECT_EQ(*skipped->ExtraInfo, ExtraInfo{});
}

TEST(ReceiptOlder, PackedTimes) {
  // The eighth byte carries the seconds and the ninth is surplus. The shorter values are cut from
  // this one, so they differ in length alone.
  const Bytes nine = {0x20, 0x24, 0x01, 0x31, 0x54, 0x12, 0x05, 0x09, 0x77};
  const Bytes eight(nine.begin(), nine.end() - 1);
  const Bytes seven(nine.begin(), nine.end() - 2);
  for (const Format* f : kAllFormats) {
    auto r9 = DecodeBody(*f, Body([&](tlv::Builder& b) { b.Add(0x03, nine); }));
    auto r8 = DecodeBody(*f, Body([&](tlv::Builder& b) { b.Add(0x03, eight); }));
    auto r7 = DecodeBody(*f, Body([&](tlv::Builder& b) { b.Add(0x03, seven); }));
    ASSERT_TRUE(r9 && r8 && r7);
    // The ninth byte has no effect on the result.
    EXPECT_EQ(r9->Time, r8->Time);
    EXPECT_EQ(r8->Time - r7->Time, std::chrono::seconds{9});  // the missing second byte is 0
    // Five bytes are too few for a time; only the seconds may be left out.
    auto bad = DecodeBody(*f, Body([](tlv::Builder& b) { b.Add(0x03, Bytes{0x20, 0x24, 0x01, 0x31, 0x00}); }));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(Messages(bad.error()).back(), "bad time value 2024013100");
  }
  for (const Format* f : kReceiptFormats) {
    // The refund's time takes the seven-byte form as well.
    auto r = DecodeBody(*f, Body([&](tlv::Builder& b) { b.Open(0x8d).Add(0x03, seven).Close(); }));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->RefundInfo->DateTime.has_value());
  }
}

TEST(ReceiptOlder, TagTables) {
  // The counts follow the fields each format gains. From 4 to 5 the commission TIN goes while two
  // commission, four refund and five extra fields arrive: 19 - 1 + 11 = 29. After that come 1, 2,
  // 1, 1 and 3 more, ending at 37.
  EXPECT_EQ(Format4().ReceiptTagNames().size(), 19u);
  EXPECT_EQ(Format5().ReceiptTagNames().size(), 29u);
  EXPECT_EQ(Format6().ReceiptTagNames().size(), 30u);
  EXPECT_EQ(Format7().ReceiptTagNames().size(), 32u);
  EXPECT_EQ(Format8().ReceiptTagNames().size(), 33u);
  EXPECT_EQ(Format9().ReceiptTagNames().size(), 34u);
  EXPECT_EQ(Format10().ReceiptTagNames().size(), 37u);
  // Where the formats differ: which of formats 4..10 have the path.
  struct Row {
    const char* path;
    const char* field;
    // Indexed by format number minus 4, so the first column is format 4 and the last format 10.
    bool in[7];
  };
  // The last two rows are absent everywhere: 8d.8c is a container, and only leaves have names,
  // while 8d.8c.13 is a tag no format knows.
  const Row rows[] = {
      {"8d.01", "Receipt.ReceivedCash", {1, 1, 1, 1, 1, 1, 1}},
      {"8d.0a", "Receipt.OverwriteTotalVAT", {1, 1, 1, 1, 1, 1, 1}},
      {"8d.8c.0b", "Receipt.Item.Other", {1, 1, 1, 1, 1, 1, 1}},
      {"8d.8c.0c", "Receipt.Item.CommissionTIN", {1, 0, 0, 0, 0, 0, 0}},
      {"8d.8c.11", "Receipt.Item.PackageCode", {0, 0, 1, 1, 1, 1, 1}},
      {"8d.8c.12", "Receipt.Item.OwnerType", {0, 0, 0, 0, 0, 1, 1}},
      {"8d.8c.81.01", "Receipt.Item.CommissionInfo.TIN", {0, 1, 1, 1, 1, 1, 1}},
      {"8d.8c.81.02", "Receipt.Item.CommissionInfo.PINFL", {0, 1, 1, 1, 1, 1, 1}},
      {"8d.8d.01", "Receipt.RefundInfo.TerminalID", {0, 1, 1, 1, 1, 1, 1}},
      {"8d.8d.04", "Receipt.RefundInfo.FiscalSign", {0, 1, 1, 1, 1, 1, 1}},
      {"8d.8e.02", "Receipt.Location.Latitude", {1, 1, 1, 1, 1, 1, 1}},
      {"8d.8f.04", "Receipt.ExtraInfo.PhoneNumber", {0, 1, 1, 1, 1, 1, 1}},
      {"8d.8f.05", "Receipt.ExtraInfo.QRPaymentID", {0, 0, 0, 1, 1, 1, 1}},
      {"8d.8f.06", "Receipt.ExtraInfo.QRPaymentProvider", {0, 0, 0, 1, 1, 1, 1}},
      {"8d.8f.07", "Receipt.ExtraInfo.CashedOutFromCard", {0, 0, 0, 0, 1, 1, 1}},
      {"8d.8f.0a", "Receipt.ExtraInfo.Other", {0, 1, 1, 1, 1, 1, 1}},
      {"8d.8f.08", "Receipt.ExtraInfo.PPTID", {0, 0, 0, 0, 0, 0, 1}},
      {"8d.8f.09", "Receipt.ExtraInfo.CardType", {0, 0, 0, 0, 0, 0, 1}},
      {"8d.8f.0b", "Receipt.ExtraInfo.CardNumber", {0, 0, 0, 0, 0, 0, 1}},
      {"8d.8c", "", {0, 0, 0, 0, 0, 0, 0}},
      {"8d.8c.13", "", {0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    for (int v = 4; v <= 10; ++v) {
      const std::string* got = FormatOf(v)->ReceiptTagNames().Find(row.path);
      // Stops on a mismatch, and the null check after it guards the dereference for formats that
      // rightly lack the path.
      ASSERT_EQ(got != nullptr, row.in[v - 4]) << row.path << " in format " << v;
      if (got != nullptr) {
        EXPECT_EQ(*got, row.field);
      }
    }
  }
  // Every leaf path a full body of the format holds is a key, and every key a leaf path.
  for (const Format* f : kAllFormats) {
    // Checked in both directions, so a missing row and a surplus row both fail. This relies on
    // Full setting each field: one left out would leave its table row without a path in the body.
    const Bytes body = BodyWriter(*f).Body(Full());
    auto tvs = tlv::Decode(body).value();
    std::vector<std::string> paths;
    for (const tlv::OID& p : tvs.TagList()) paths.push_back(p.String());
    for (const std::string& p : paths) EXPECT_TRUE(f->ReceiptTagNames().Contains(p)) << p << " " << f->Version;
    for (const TagName& row : f->ReceiptTagNames()) {
      EXPECT_NE(std::find(paths.begin(), paths.end(), row.Path), paths.end()) << row.Path << " " << f->Version;
    }
  }
  // Just outside the range at either end the lookup gives null, which callers must test before
  // use.
  EXPECT_EQ(FormatOf(3), nullptr);
  EXPECT_EQ(FormatOf(11), nullptr);
  // Compares addresses: the lookup returns the same object as Format10(), not an equal copy.
  EXPECT_EQ(FormatOf(10), &Format10());
  // The stored order of format 10's table, where its last rows differ from the tag order.
  std::vector<std::string> tail;
  for (const TagName& row : Format10().ReceiptTagNames()) tail.push_back(row.Path);
  // Keeps the last five rows, where 0b stands before 0a. Sorting the table by tag would break this
  // expectation.
  tail.erase(tail.begin(), tail.end() - 5);
  EXPECT_EQ(tail, (std::vector<std::string>{"8d.8f.07", "8d.8f.08", "8d.8f.09", "8d.8f.0b", "8d.8f.0a"}));
  EXPECT_EQ(Format9().ErrIllegalDataFormat().Text(), "illegal data format");
  EXPECT_EQ(Format5().ErrIllegalCalculation().Text(), "illegal calculaton");
  EXPECT_TRUE(errors::Is(Format6().ErrIllegalDataFormat(), Format6().ErrIllegalDataFormat));
}

}  // namespace
}  // namespace orvane::common::lib::receipt::older
