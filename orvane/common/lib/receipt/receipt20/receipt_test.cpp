/*
 * Checks receipt records at byte level in both directions, then their limits, sums and enum texts.
 * Records are encoded and compared with hand-written hex, or hex is split into tagged elements and
 * read into a fresh record, whose fields, unknown tags or error messages are compared. Packed
 * numbers in the hex carry their lowest digit first: 00 00 02 is 200000 and 50 is 5. Where a test
 * has a table, one loop runs its rows, so a new case is usually just a new row.
 */
#include "orvane/common/lib/receipt/receipt20/receipt.h"

#include <gtest/gtest.h>

#include "orvane/common/lib/bcd/bcd.h"
#include "orvane/common/lib/bcd/packed_time.h"
#include "orvane/common/lib/receipt/receipt20/fixtures_test.h"
#include "orvane/common/lib/receipt/receipt20/layout.h"
#include "orvane/common/lib/text/text2/text2.h"
#include "orvane/common/lib/tlv/tlv.h"

namespace orvane::common::lib::receipt::receipt20 {
namespace {

using namespace testutil;  // NOLINT
namespace text = ::orvane::common::lib::text;

// EXPECT_TRUE does not stop the test: a failed encode is recorded with its text and an empty
// buffer is returned, so the caller's comparison still runs without touching a missing value.
Bytes Enc(const auto& record) {
  auto b = record.Encode();
  EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().Text());
  return b ? *b : Bytes{};
}

// Decodes `content` as the children of an element `parent` into a fresh record.
template <class R>
errors::Result<void> Read(const Bytes& content, std::uint8_t parent, R& r, tlv::UTags& found) {
  auto tvs = tlv::Decode(content);
  // Hex that does not split into elements is a mistake in the test data. ADD_FAILURE marks the
  // test as failed even when the caller expects an error, so such a mistake cannot pass for the
  // failure being tested.
  if (!tvs) {
    ADD_FAILURE() << "bad test content";
    return std::unexpected(tvs.error());
  }
  return r.UnmarshalTLV(*tvs, parent, found);
}

class Receipt20Layout : public ZoneTest {};

TEST_F(Receipt20Layout, ByteVectorsOfTheRecords) {
  // Price 200000 is 00 00 02, VAT percent 12 is 21, VAT 10714 is 41 70 10 and amount 1000 is 00
  // 01. The sample has no name, so there is no 01 element.
  const Bytes item_content = H("06 03 00 00 02 07 01 21 08 03 41 70 10 09 02 00 01");
  EXPECT_EQ(Enc(SampleItem()), item_content);

  // A credit refund paid 100000 by card.
  Receipt credit;
  credit.ReceivedCard = 100000;
  credit.Time = May13();
  credit.Type = ReceiptType::Credit;
  credit.Operation = OperationType::Refund;
  // Cash is zero and still present, as 01 01 00. Credit has the value 2 and refund the value 1,
  // packed as 20 and 10.
  EXPECT_EQ(Enc(credit), H("01 01 00 02 03 00 00 01 03 08 20 24 05 13 54 15 31 01 04 01 20 05 01 10"));

  // The sample purchase: 43 bytes, the sample item's element last.
  const Bytes content = Enc(SampleReceipt());
  // 8C 11 opens the item: its tag, then length 0x11 for the 17 bytes of item_content. With 24
  // bytes of receipt fields before it, the total is 24 + 2 + 17 = 43.
  EXPECT_EQ(content, Concat({H("01 01 00 02 03 00 00 02 03 08 20 24 05 13 54 15 31 01 04 01 00 05 01 00 8C 11"),
                             item_content}));
  EXPECT_EQ(content.size(), 43u);

  // Written through a byte sink: the same bytes in one write.
  codec::BufferWriter w;
  const auto [n, err] = SampleReceipt().Write(w);
  EXPECT_TRUE(err.IsNil());
  EXPECT_EQ(n, 43u);
  EXPECT_EQ(w.Bytes, content);
}

TEST_F(Receipt20Layout, OptionalElements) {
  struct Case {
    const char* name;
    Bytes got;
    Bytes want;
  };
  // The encoding of a receipt that has only its time set: cash, card, type and operation are
  // written even when zero. Each receipt row below expects this prefix, followed by the element
  // under test if there is one.
  const Bytes head = H("01 01 00 02 01 00 03 08 20 24 05 13 54 15 31 01 04 01 00 05 01 00");
  Receipt base;
  base.Time = May13();

  Receipt overwrite = base;
  // The field is optional, so zero is a real override and is written as 0A 01 00; leaving it unset
  // writes nothing.
  overwrite.OverwriteTotalVAT = 0;

  ReceiptItem owner = SampleItem();
  owner.Units = 3;
  owner.OwnerType = 0;
  ReceiptItem commission = SampleItem();
  // An agent with both texts empty is still written, as 81 04 01 00 02 00, so the reader can tell
  // it from an item with no agent.
  commission.CommissionInfo.emplace();
  ReceiptItem deductions = SampleItem();
  deductions.Discount = 1;
  deductions.Other = 2;
  ReceiptItem labels = SampleItem();
  labels.Labels = {"a", "", "b"};
  // Non-ASCII on purpose: the three letters take six bytes in UTF-8 but three in the body (01 03),
  // which shows that the name was converted.
  labels.Name = "Чай";

  Receipt extra = base;
  extra.ExtraInfo.emplace();
  Receipt extra_full = base;
  // The fields get distinct values so that two swapped ones would show up. The card type is the
  // plain byte 09, while provider 6 is a packed number and becomes 60.
  extra_full.ExtraInfo = ExtraInfo{.TIN = "1", .PINFL = "2", .CarNumber = "3", .PhoneNumber = "4",
                                   .QRPaymentID = "5", .QRPaymentProvider = 6, .CashedOutFromCard = 7,
                                   .PPTID = "8", .CardType = 9, .CardNumber = "B", .Other = "A"};
  Receipt location = base;
  // Coordinates are carried as text with six decimals: 69.24 becomes the nine characters
  // 69.240000.
  location.Location = Location{69.24, 41.3};
  Receipt refund = base;
  // An untouched refund reference writes sequence 0 (02 01 00) and an empty fiscal sign (04 00);
  // its terminal ID and date are left out.
  refund.RefundInfo.emplace();
  Receipt refund_full = base;
  refund_full.RefundInfo.emplace();
  refund_full.RefundInfo->TerminalID = *codec::NewTerminalID(H("4142 123456789012"));
  refund_full.RefundInfo->ReceiptSeq = 10;
  refund_full.RefundInfo->DateTime = May13();
  refund_full.RefundInfo->FiscalSign = H("010203040506");

  const Case cases[] = {
      {"overwrite total vat 0", Enc(overwrite), Concat({head, H("0A 01 00")})},
      {"no overwrite", Enc(base), head},
      {"units, owner type 0", Enc(owner), H("05 01 30 12 01 00 06 03 00 00 02 07 01 21 08 03 41 70 10 09 02 00 01")},
      {"empty commission agent", Enc(commission),
       H("06 03 00 00 02 07 01 21 08 03 41 70 10 09 02 00 01 81 04 01 00 02 00")},
      {"discount and other", Enc(deductions),
       H("06 03 00 00 02 07 01 21 08 03 41 70 10 09 02 00 01 0A 01 10 0B 01 20")},
      {"labels in order, an empty one too; name in the code page", Enc(labels),
       Concat({H("01 03"), text::text2::Codec().Encode("Чай"),
               H("03 01 61 03 00 03 01 62 06 03 00 00 02 07 01 21 08 03 41 70 10 09 02 00 01")})},
      {"empty extras", Enc(extra), Concat({head, H("8F 03 09 01 00")})},
      {"full extras, 0B before 0A", Enc(extra_full),
       Concat({head, H("8F 21 01 01 31 02 01 32 03 01 33 04 01 34 05 01 35 06 01 60 07 01 70 08 01 38 09 01 09"
                       " 0B 01 42 0A 01 41")})},
      {"location texts", Enc(location),
       Concat({head, H("8E 16 01 09"), Bytes{'6', '9', '.', '2', '4', '0', '0', '0', '0'}, H("02 09"),
               Bytes{'4', '1', '.', '3', '0', '0', '0', '0', '0'}})},
      {"empty refund reference", Enc(refund), Concat({head, H("8D 05 02 01 00 04 00")})},
      {"full refund reference", Enc(refund_full),
       Concat({head, H("8D 1F 01 08 41 42 12 34 56 78 90 12 02 01 01 03 08 20 24 05 13 54 15 31 01"
                       " 04 06 01 02 03 04 05 06")})},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run shows all the rows that differ.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  // Nested elements come in table order: refund, location, items, extras.
  Receipt all = refund;
  all.Location = Location{1, 2};
  all.Items = {SampleItem(), SampleItem()};
  all.ExtraInfo.emplace();
  auto tvs = tlv::Decode(Enc(all));
  ASSERT_TRUE(tvs.has_value());
  std::vector<std::uint8_t> order;
  for (const tlv::TV& tv : *tvs) order.push_back(tv.Tag);
  // The nested tags are not in numeric order: 8C comes after 8E. Sorting elements by tag would
  // change the layout.
  EXPECT_EQ(order, Bytes({0x01, 0x02, 0x03, 0x04, 0x05, 0x8D, 0x8E, 0x8C, 0x8C, 0x8F}));
}

TEST_F(Receipt20Layout, WriteFailures) {
  // A packed number beyond 16 digits cannot be written; nothing reaches the sink.
  Receipt r = SampleReceipt();
  // The limit is 9999999999999999, sixteen digits or eight packed bytes, so this is the smallest
  // value refused.
  r.OverwriteTotalVAT = kMaxAmount + 1;
  codec::BufferWriter w;
  auto [n, err] = r.Write(w);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(errors::Is(err, ErrIllegalDataFormat));
  EXPECT_EQ(Messages(err), std::vector<std::string>{"overwrite total vat value 10000000000000000 shouldn't exceed "
                                                    "9999999999999999"});
  EXPECT_TRUE(w.Bytes.empty());
  // The limit is inclusive: exactly kMaxAmount still encodes.
  r.OverwriteTotalVAT = kMaxAmount;
  EXPECT_TRUE(r.Encode().has_value());

  // A text too long for three length bytes is the TLV encoder's refusal.
  ReceiptItem big = SampleItem();
  // One byte over the encoder's maximum. The refused size 2097152 is 2^21, so the largest accepted
  // is 2097151. Encode does not shorten the barcode itself; that happens in Validate.
  big.Barcode.assign(tlv::kMaxSize + 1, 'x');
  auto e = big.Encode();
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Text(), "illegal size value 2097152");

  // A failing sink: its count and error come back.
  struct Failing : codec::Writer {
    // Returns a count and an error together, so the test can see that Write hands back the sink's
    // own pair: 5, not 0 or the full 43.
    codec::IOResult Write(std::span<const std::uint8_t>) override { return {5, errors::Errorf("disk full")}; }
  } failing;
  auto [m, ferr] = SampleReceipt().Write(failing);
  EXPECT_EQ(m, 5u);
  EXPECT_EQ(ferr.Text(), "disk full");
}

class Receipt20Read : public ZoneTest {};

TEST_F(Receipt20Read, ReadsBackWhatIsWritten) {
  Receipt r = SampleReceipt();
  // Several values here are ones where zero and absent could be confused: an override of 0, an
  // owner type of 0, and a second item with no owner type.
  r.OverwriteTotalVAT = 0;
  r.Type = ReceiptType::Advance;
  r.Items[0].OwnerType = 0;
  r.Items[0].Labels = {"x", "y", "z"};
  r.Items[0].CommissionInfo = CommissionInfo{"123456789", ""};
  r.Location = Location{-69.24, 41.3};
  r.ExtraInfo = ExtraInfo{.TIN = "t", .QRPaymentProvider = 65535, .CardType = 7};
  r.RefundInfo.emplace();
  r.RefundInfo->DateTime = May13();
  r.Items.push_back(SampleItem());

  Receipt back;
  tlv::UTags found;
  ASSERT_TRUE(Read(Enc(r), kBodyTag, back, found).has_value());
  EXPECT_TRUE(found.empty());
  // Comparing the encodings covers all written fields at once. The checks after it look at values
  // directly, above all the optional ones, where 0 and absent must stay apart.
  EXPECT_EQ(Enc(back), Enc(r));
  ASSERT_TRUE(back.OverwriteTotalVAT.has_value());
  EXPECT_EQ(*back.OverwriteTotalVAT, 0u);
  EXPECT_EQ(back.Items.size(), 2u);
  EXPECT_EQ(back.Items[0].Labels, (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(back.Items[0].OwnerType, std::optional<std::uint8_t>(0));
  EXPECT_FALSE(back.Items[1].OwnerType.has_value());
  EXPECT_EQ(back.Location->Longitude, -69.24);
  EXPECT_EQ(back.Time, May13());
  EXPECT_EQ(back.RefundInfo->DateTime, May13());
}

TEST_F(Receipt20Read, FieldRules) {
  struct Case {
    const char* name;
    Bytes content;
    std::function<void(const Receipt&)> check;
  };
  const Case cases[] = {
      {"empty cash reads as 0", H("01 00 02 01 50"),
       [](const Receipt& r) {
         // An element of length 0 reads as zero and is not an error.
         EXPECT_EQ(r.ReceivedCash, 0u);
         EXPECT_EQ(r.ReceivedCard, 5u);
       }},
      {"type 01 reads as 10, Unknown", H("04 01 01"),
       [](const Receipt& r) {
         // The digits of 01 are read lowest first, which gives 10. Reading accepts a type number
         // that has no name; String then falls back to Unknown.
         EXPECT_EQ(static_cast<int>(r.Type), 10);
         EXPECT_EQ(String(r.Type), "Unknown");
       }},
      {"two items in order", H("8C 03 06 01 10 8C 03 06 01 20"),
       [](const Receipt& r) {
         // ASSERT_EQ leaves only this lambda, which is enough to protect the indexing below it.
         ASSERT_EQ(r.Items.size(), 2u);
         EXPECT_EQ(r.Items[0].Price, 1u);
         EXPECT_EQ(r.Items[1].Price, 2u);
       }},
      {"comma in a location", H("8E 0A 01 05 36 39 2C 32 34 02 01 31"),
       [](const Receipt& r) {
         // The content is the text 69,24: a comma is accepted as the decimal separator.
         EXPECT_EQ(r.Location->Longitude, 69.24);
         EXPECT_EQ(r.Location->Latitude, 1.0);
       }},
      {"refund reference passes over 05", H("8D 06 02 01 70 05 01 00"),
       [](const Receipt& r) { EXPECT_EQ(r.RefundInfo->ReceiptSeq, 7u); }},
      {"bad QR provider is 0, no error", H("8F 0B 06 02 1A 00 07 01 AA 09 02 05 06"),
       [](const Receipt& r) {
         // Provider 1A 00 and cashed-out AA are not valid packed numbers, yet both end as 0
         // without an error, unlike the amounts in the Failures test. Of the two card type bytes
         // 05 06, the first is used.
         EXPECT_EQ(r.ExtraInfo->QRPaymentProvider, 0u);
         EXPECT_EQ(r.ExtraInfo->CashedOutFromCard, 0u);
         EXPECT_EQ(r.ExtraInfo->CardType, 5u);
       }},
      {"empty card type leaves it", H("8F 02 09 00"), [](const Receipt& r) { EXPECT_EQ(r.ExtraInfo->CardType, 0u); }},
      {"name through the code page", Concat({H("8C 04 01 02"), text::text2::Codec().Encode("Ўз")}),
       [](const Receipt& r) { EXPECT_EQ(r.Items[0].Name, "Ўз"); }},
      {"a zero tag ends the list", H("01 01 10 00 01 01 20"), [](const Receipt& r) { EXPECT_EQ(r.ReceivedCash, 1u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Receipt r;
    tlv::UTags found;
    ASSERT_TRUE(Read(c.content, kBodyTag, r, found).has_value());
    // This holds for each row, so tag 05 in a refund reference is passed over without being listed
    // as unknown.
    EXPECT_TRUE(found.empty());
    c.check(r);
  }
}

TEST_F(Receipt20Read, UnknownPaths) {
  Receipt r;
  tlv::UTags found;
  // Tags that the reader does not know are planted at each level: 0C twice in the body and once in
  // the extras, 13 in the item and in its agent, 03 in the location.
  const Bytes content = H("0C 00 8C 09 13 00 81 05 13 00 01 01 41 8F 02 0C 00 0C 01 01 8E 02 03 00");
  ASSERT_TRUE(Read(content, kBodyTag, r, found).has_value());
  // An entry is the direct parent and the tag, not the whole path: the agent's 13 is listed as
  // 81.13, with no trace of the item. The body itself prints as 8d. Repeats are kept, so the
  // body's 0C appears twice, in reading order.
  EXPECT_EQ(found.String(), "8d.0c,8c.13,81.13,8f.0c,8d.0c,8e.03");
  EXPECT_EQ(r.Items[0].CommissionInfo->TIN, "A");

  // A failing nested record keeps its own paths out of the list.
  Receipt r2;
  tlv::UTags found2;
  // The item notes its unknown tag 13 and then fails on price 0A, so its own list is dropped. The
  // body's 0C was recorded before that and stays.
  EXPECT_FALSE(Read(H("0C 00 8C 05 13 00 06 01 0A"), kBodyTag, r2, found2).has_value());
  EXPECT_EQ(found2.String(), "8d.0c");
  EXPECT_TRUE(r2.Items.empty());  // the failed item is not added
}

TEST_F(Receipt20Read, Failures) {
  struct Case {
    const char* name;
    Bytes content;
    // Text of the underlying error; left empty in rows that do not pin it down.
    std::string reason;
    // Context messages from the innermost record outwards, so the enclosing record's message comes
    // last.
    std::vector<std::string> messages;
  };
  // Tags are counted per element: two items may each have a price, but one item may not have two
  // names.
  const std::string dup = "duplicate tag";
  // To read a row, take 8C 03 06 01 AB: 8C 03 opens an item of three bytes, 06 01 a price of one
  // byte, and AB is no pair of decimal digits. The price message is added first, then the item's.
  const Case cases[] = {
      {"two cash elements", H("01 01 10 01 01 20"), dup, {"tag 01 found more than 1 time"}},
      {"cash of nine bytes", H("01 09 10 10 10 10 10 10 10 10 10"), "bad bcd number len 9, should be 8 or less",
       {"bad bcd number len 9, should be 8 or less", "bad received cash value 1010101010101010"}},
      {"card digit", H("02 01 0A"), "not a bcd digit at 0: 0a", {"bad received card value 0a"}},
      {"time", H("03 08 20 24 13 13 54 15 31 01"), "", {"bad time value 2024131354153101"}},
      {"type", H("04 01 AA"), "", {"bad type value aa"}},
      {"operation", H("05 01 AA"), "", {"bad operation value aa"}},
      {"overwrite total vat", H("0A 01 AA"), "", {"bad overwrite total vat value aa"}},
      {"empty longitude", H("8E 04 01 00 02 00"), "parsing \"\": invalid syntax",
       {"bad longitude value", "failed to decode location struct"}},
      {"latitude beyond double", H("8E 0A 01 01 31 02 05 31 65 39 39 39"), "parsing \"1e999\": value out of range",
       {"bad latitude value", "failed to decode location struct"}},
      {"item price", H("8C 03 06 01 AB"), "", {"bad price value ab", "failed to decode receipt item struct"}},
      {"item units", H("8C 03 05 01 AB"), "", {"bad units value ab", "failed to decode receipt item struct"}},
      {"item owner type", H("8C 03 12 01 AB"), "", {"bad owner type value ab", "failed to decode receipt item struct"}},
      {"item vat percent", H("8C 03 07 01 AB"), "", {"bad vat percent value ab", "failed to decode receipt item struct"}},
      {"item vat", H("8C 03 08 01 AB"), "", {"bad vat value ab", "failed to decode receipt item struct"}},
      {"item amount", H("8C 03 09 01 AB"), "", {"bad amount value ab", "failed to decode receipt item struct"}},
      {"item discount", H("8C 03 0A 01 AB"), "", {"bad discount value ab", "failed to decode receipt item struct"}},
      {"item other", H("8C 03 0B 01 AB"), "", {"bad other value ab", "failed to decode receipt item struct"}},
      {"two names", H("8C 06 01 01 41 01 01 42"), dup,
       {"tag 01 found more than 1 time", "failed to decode receipt item struct"}},
      {"commission agent twice TIN", H("8C 08 81 06 01 00 01 00 02 00"), dup,
       {"tag 01 found more than 1 time", "failed to decode commission into struct",
        "failed to decode receipt item struct"}},
      {"two commission agents", H("8C 04 81 00 81 00"), dup,
       {"tag 81 found more than 1 time", "failed to decode receipt item struct"}},
      {"refund terminal id", H("8D 0A 01 08 61 42 12 34 56 78 90 12"), "",
       {"bad terminal id value 6142123456789012", "failed to decode refund info struct"}},
      {"refund seq", H("8D 03 02 01 AA"), "", {"bad receipt seq value aa", "failed to decode refund info struct"}},
      {"refund date", H("8D 03 03 01 AA"), "", {"bad date time value aa", "failed to decode refund info struct"}},
      {"refund seq twice", H("8D 06 02 01 10 02 01 10"), dup,
       {"tag 02 found more than 1 time", "failed to decode refund info struct"}},
      {"two locations", H("8E 00 8E 00"), dup, {"tag 8e found more than 1 time"}},
      {"extras TIN twice", H("8F 06 01 01 31 01 01 32"), dup,
       {"tag 01 found more than 1 time", "failed to decode extra info struct"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Receipt r;
    tlv::UTags found;
    auto res = Read(c.content, kBodyTag, r, found);
    // error() may be used only on a failed result, so a row that wrongly succeeds ends the whole
    // test here.
    ASSERT_FALSE(res.has_value());
    if (!c.reason.empty()) {
      EXPECT_EQ(res.error().Text(), c.reason);
    }
    auto got = Messages(res.error());
    // Only the context messages this package adds are compared (the root's own entries vary).
    ASSERT_GE(got.size(), c.messages.size());
    // Compares the tail of got; the size check above keeps this iterator from moving before
    // begin().
    EXPECT_EQ(std::vector<std::string>(got.end() - static_cast<std::ptrdiff_t>(c.messages.size()), got.end()),
              c.messages);
  }
  // Fields read before the failure keep their values; a failing nested record stays attached.
  Receipt r;
  tlv::UTags found;
  // Cash 50 is read as 5, then the location takes longitude "1" and fails on its empty latitude.
  EXPECT_FALSE(Read(H("01 01 50 8E 05 01 01 31 02 00"), kBodyTag, r, found).has_value());
  EXPECT_EQ(r.ReceivedCash, 5u);
  ASSERT_TRUE(r.Location.has_value());
  EXPECT_EQ(r.Location->Longitude, 1.0);
}

// Uses the plain gtest fixture, unlike the two groups above: no test in this group sets or encodes
// a time.
class Receipt20Validate : public ::testing::Test {};

TEST_F(Receipt20Validate, ItemRules) {
  struct Case {
    const char* name;
    std::function<void(ReceiptItem&)> set;
    std::vector<std::string> messages;
  };
  // The sample price is 200000, so deductions of 150000 + 50000 just fit and one more does not. In
  // the last row 2^63 is added twice; in 64 bits that sum would be 0 and look harmless, so the
  // check has to work with the full 18446744073709551616.
  const Case cases[] = {
      {"discount + other equal to price", [](ReceiptItem& i) { i.Discount = 150000, i.Other = 50000; }, {}},
      {"one more", [](ReceiptItem& i) { i.Discount = 150000, i.Other = 50001; },
       {"item total discount 200001 shouldn't exceed item price 200000"}},
      {"every limit, in order",
       [](ReceiptItem& i) {
         // All amounts are one above the limit, which shows that checking goes on after the first
         // problem. The two deductions together are also twice the price, which adds the seventh
         // message.
         i.Price = i.Units = i.VAT = i.Amount = kMaxAmount + 1;
         i.Discount = i.Other = kMaxAmount + 1;
       },
       {"item price value 10000000000000000 shouldn't exceed 9999999999999999",
        "item units value 10000000000000000 shouldn't exceed 9999999999999999",
        "item vat value size 10000000000000000 shouldn't exceed 9999999999999999",
        "item amount value size 10000000000000000 shouldn't exceed 9999999999999999",
        "item discount value size 10000000000000000 shouldn't exceed 9999999999999999",
        "item other value size 10000000000000000 shouldn't exceed 9999999999999999",
        "item total discount 20000000000000000 shouldn't exceed item price 10000000000000000"}},
      {"a reduction that wraps 64 bits is still too large",
       [](ReceiptItem& i) { i.Discount = i.Other = 1ULL << 63; },
       {"item discount value size 9223372036854775808 shouldn't exceed 9999999999999999",
        "item other value size 9223372036854775808 shouldn't exceed 9999999999999999",
        "item total discount 18446744073709551616 shouldn't exceed item price 200000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiptItem it = SampleItem();
    c.set(it);
    std::vector<std::string> got;
    for (const errors::Error& e : it.Validate()) {
      EXPECT_TRUE(errors::Is(e, ErrIllegalDataFormat));
      EXPECT_EQ(e->CallLog.size(), 1u);
      got.push_back(Messages(e).back());
    }
    EXPECT_EQ(got, c.messages);
  }
}

TEST_F(Receipt20Validate, CutsNeverBreakUtf8) {
  std::string two_byte_64;
  // The name limit counts characters, not bytes: of 64 two-byte letters 63 stay, which is 126
  // bytes.
  for (int i = 0; i < 64; ++i) two_byte_64 += "Ж";
  ReceiptItem it = SampleItem();
  it.Name = two_byte_64;
  it.Barcode = std::string(64, 'b');
  it.Labels = {std::string(86, 'l'), std::string(84, 'x') + "Ж"};  // the second would split at 85
  it.SPIC = std::string(17, 's') + "Ж";                            // 19 bytes, cut at 18 splits
  it.PackageCode = std::string(21, 'p');
  it.CommissionInfo = CommissionInfo{"1234567890", "123456789012345"};
  // Texts that are too long are shortened silently; they are not reported as problems.
  EXPECT_TRUE(it.Validate().empty());
  EXPECT_EQ(it.Name.size(), 126u);
  EXPECT_EQ(it.Name, two_byte_64.substr(0, 126));
  EXPECT_EQ(it.Barcode.size(), 63u);
  EXPECT_EQ(it.Labels[0].size(), 85u);
  // The cut backs up to 84 bytes and drops the whole letter rather than keep half of it.
  EXPECT_EQ(it.Labels[1], std::string(84, 'x'));
  EXPECT_EQ(it.SPIC, std::string(17, 's'));
  EXPECT_EQ(it.PackageCode.size(), 20u);
  EXPECT_EQ(it.CommissionInfo->TIN, "123456789");
  EXPECT_EQ(it.CommissionInfo->PINFL, "12345678901234");

  // Idempotent: a second run changes nothing.
  const ReceiptItem once = it;
  EXPECT_TRUE(it.Validate().empty());
  EXPECT_EQ(Enc(it), Enc(once));

  ReceiptItem empty = SampleItem();
  empty.Validate();
  EXPECT_EQ(empty.Name, "(empty)");

  // A malformed name: a bad byte counts as one character and becomes U+FFFD when cut.
  ReceiptItem bad = SampleItem();
  bad.Name = "\xFF" + std::string(70, 'a');
  bad.Validate();
  // The bad byte uses one of the 63 places, leaving 62 for the letter a. Its replacement takes
  // three bytes, so the result is 65 bytes long.
  EXPECT_EQ(bad.Name, "\xEF\xBF\xBD" + std::string(62, 'a'));
  // A malformed text cut by bytes stays as it was up to the cut.
  ReceiptItem bad2 = SampleItem();
  // 64 bytes against a limit of 63: one stray byte is cut and the other stays, because a byte cut
  // does not repair the text.
  bad2.Barcode = std::string(62, 'a') + "\x80\x80";
  bad2.Validate();
  EXPECT_EQ(bad2.Barcode, std::string(62, 'a') + "\x80");

  // The texts are just over their limits, so the sizes below are the limits themselves: a TIN of
  // 10 becomes 9, a PINFL of 15 becomes 14. Other ends in a two-byte letter, which is dropped
  // whole.
  ExtraInfo e{.TIN = "1234567890", .PINFL = std::string(15, '1'), .CarNumber = std::string(9, 'c'),
              .PhoneNumber = std::string(14, '9'), .QRPaymentID = std::string(37, 'q'), .PPTID = std::string(17, 'p'),
              .CardNumber = std::string(17, 'n'), .Other = std::string(31, 'o') + "Ж"};
  EXPECT_TRUE(e.Validate().empty());
  EXPECT_EQ(e.TIN.size(), 9u);
  EXPECT_EQ(e.PINFL.size(), 14u);
  EXPECT_EQ(e.CarNumber.size(), 8u);
  EXPECT_EQ(e.PhoneNumber.size(), 13u);
  EXPECT_EQ(e.QRPaymentID.size(), 36u);
  EXPECT_EQ(e.PPTID.size(), 16u);
  EXPECT_EQ(e.CardNumber.size(), 16u);
  EXPECT_EQ(e.Other, std::string(31, 'o'));
}

TEST_F(Receipt20Validate, ReceiptListsEverything) {
  Receipt r;
  r.Items = {SampleItem(), SampleItem()};
  // Two different excess prices show that problems follow item order and come before the receipt's
  // own. ReceivedCard sits exactly on the limit and adds none.
  r.Items[0].Price = kMaxAmount + 1;
  r.Items[1].Price = kMaxAmount + 2;
  r.ReceivedCash = kMaxAmount + 1;
  r.ReceivedCard = kMaxAmount;
  r.ExtraInfo = ExtraInfo{.TIN = "1234567890"};
  std::vector<std::string> got;
  for (const errors::Error& e : r.Validate()) got.push_back(Messages(e).back());
  EXPECT_EQ(got, (std::vector<std::string>{
                     "item price value 10000000000000000 shouldn't exceed 9999999999999999",
                     "item price value 10000000000000001 shouldn't exceed 9999999999999999",
                     "receipt received cash value size 10000000000000000 shouldn't exceed 9999999999999999",
                 }));
  EXPECT_EQ(r.ExtraInfo->TIN, "123456789");
  EXPECT_EQ(r.Items[0].Name, "(empty)");
  // Validate shortens texts but leaves amounts as they are, so a second run finds the same three
  // problems.
  EXPECT_EQ(r.Validate().size(), 3u);
}

TEST(Receipt20Sums, Totals) {
  Receipt r;
  r.Items = {SampleItem(), SampleItem()};
  r.Items[0].Price = 1000;
  r.Items[0].Discount = 100;
  r.Items[1].Price = 0;
  r.Items[1].VAT = 5;
  r.Items[1].Other = 7;
  r.ReceivedCash = 800;
  EXPECT_EQ(r.TotalPrice(), 1000u);
  EXPECT_EQ(r.TotalDiscount(), 100u);
  EXPECT_EQ(r.TotalOther(), 7u);
  // The first item keeps the sample's VAT of 10714; with 5 from the second the sum is 10719.
  EXPECT_EQ(r.TotalVAT(), 10719u);
  EXPECT_EQ(r.CalcTotalVAT(), 10719u);
  // 1000 - 100 - 7 = 893. Change is received minus final price, 800 - 893 = -93, so a negative
  // change means that too little was paid.
  EXPECT_EQ(r.FinalPrice(), 893);
  EXPECT_EQ(r.TotalReceived(), 800);
  EXPECT_EQ(r.Change(), -93);
  EXPECT_EQ(r.Items[1].FinalPrice(), -7);
  r.OverwriteTotalVAT = 0;
  // An override wins whenever it is set, even at 0, and replaces the sum of 10719.
  EXPECT_EQ(r.CalcTotalVAT(), 0u);

  // The "Change" example: prices 1000, discount 100, cash 800.
  Receipt c;
  c.Items = {SampleItem()};
  c.Items[0].Price = 1000;
  c.Items[0].Discount = 100;
  c.ReceivedCash = 800;
  EXPECT_EQ(c.Change(), -100);

  // Running totals that must not wrap.
  EXPECT_EQ(SumAmounts(kMaxAmount - 1, 1), kMaxAmount);
  using P = std::pair<std::uint64_t, std::uint64_t>;
  // kMaxAmount + 1 does not wrap but passes the limit. The other two wrap, and 1 + ~0 gives 0,
  // which a check of the sum alone would accept; the operands have to be considered too.
  for (auto [a, b] : {P{kMaxAmount, 1}, P{~0ULL, ~0ULL}, P{1, ~0ULL}}) {
    auto s = SumAmounts(a, b);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(errors::Is(s.error(), ErrIllegalCalculation));
    EXPECT_EQ(s.error().Text(), "illegal calculaton");
  }
}

TEST(Receipt20Enums, Texts) {
  EXPECT_EQ(String(ReceiptType::Purchase), "Purchase");
  EXPECT_EQ(String(ReceiptType::Advance), "Advance");
  EXPECT_EQ(String(ReceiptType::Credit), "Credit");
  // A number with no name still yields a text, so a type accepted by the reader, such as 10, can
  // be printed.
  EXPECT_EQ(String(static_cast<ReceiptType>(3)), "Unknown");
  EXPECT_EQ(String(OperationType::Sale), "Sale");
  EXPECT_EQ(String(OperationType::Refund), "Refund");
  EXPECT_EQ(String(static_cast<OperationType>(2)), "Unknown");
  // With %v the enums print as their names, not as the numbers 2/1.
  EXPECT_EQ(format::Sprintf("%v/%v", ReceiptType::Credit, OperationType::Refund), "Credit/Refund");
}

}  // namespace
}  // namespace orvane::common::lib::receipt::receipt20
