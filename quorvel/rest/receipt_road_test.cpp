/*
 * Exercises encodeReceipt and validateRefundInfo on receipts built in memory, then inspects the
 * errors, the model and the byte blocks they return. The two builders below give a small receipt
 * that each test extends or spoils in one respect. Failures are recognised by sentinel through
 * errors::Is, by their first text, or by the context messages gathered along the way. A fake
 * validator takes the place of the online refund check, so a test chooses its answer and sees what
 * it was asked.
 */
#include "quorvel/rest/receipt_road.h"

#include <gtest/gtest.h>

#include "orvane/common/lib/bcd/packed_time.h"
#include "orvane/common/lib/receipt/receipt20/sentinels.h"

namespace quorvel::rest {
namespace {

namespace receipt20 = ::orvane::common::lib::receipt::receipt20;
namespace bcd = ::orvane::common::lib::bcd;
namespace errors = ::orvane::common::lib::errors;

dto::ReceiptItem Item(std::uint64_t price) {
  dto::ReceiptItem i;
  i.Name = "Bread";
  i.Price = price;
  i.Amount = 1000;
  return i;
}

// Leaves Type and Operation at their defaults, so a test that needs a refund or another receipt
// type sets them afterwards.
dto::Receipt Purchase(std::vector<dto::ReceiptItem> items, std::uint64_t cash) {
  dto::Receipt r;
  r.Time = "2025-03-05 09:00:52";
  r.ReceivedCash = cash;
  // Items holds no list until emplace() creates one, so this must come before the first push_back.
  r.Items.emplace();
  for (auto& i : items) r.Items->push_back(std::move(i));
  return r;
}

// The context messages of an error record, oldest first.
std::vector<std::string> Messages(const errors::Error& e) {
  // The front entry is the original failure and back() is the context added last, which is the one
  // the tests below compare.
  std::vector<std::string> out;
  for (const auto& c : e->CallLog) out.push_back(c.Message);
  return out;
}

// Returns whatever the test put in answer: true, false or an error. The call count adds up until a
// test resets it, while sign and time keep only the values of the latest call.
struct FakeRefunds : valid::RefundInfoValidator {
  errors::Result<bool> answer = true;
  int calls = 0;
  std::array<std::uint8_t, 6> sign{};
  bcd::PackedTime time{};
  errors::Result<bool> Check(const ::orvane::common::lib::codec::TerminalID&, const bcd::BCD8&,
                             const bcd::PackedTime& t, const std::array<std::uint8_t, 6>& s) override {
    ++calls;
    sign = s;
    time = t;
    return answer;
  }
};

TEST(ReceiptRoadEncode, OneReceiptAlwaysGivesOneBodyWithLabelsInFirstAppearanceOrder) {
  dto::ReceiptItem item = Item(5000);
  item.Label = "L2";
  // Label comes first, then Labels in order, with empty and repeated texts dropped: L2, then L1,
  // "", L2, L3, L1 gives L2, L1, L3.
  item.Labels = {"L1", "", "L2", "L3", "L1"};
  const dto::Receipt r = Purchase({item}, 5000);
  const EncodeResult a = encodeReceipt(r, nullptr);
  ASSERT_TRUE(a.Errors.empty());
  EXPECT_EQ(a.Model.Items.at(0).Labels, (std::vector<std::string>{"L2", "L1", "L3"}));
  // Repeated encodings of one receipt must match byte for byte; an order or filler that varied
  // between calls would show up here.
  for (int i = 0; i < 20; ++i) {
    const EncodeResult b = encodeReceipt(r, nullptr);
    ASSERT_TRUE(b.Errors.empty());
    EXPECT_EQ(b.Body, a.Body);
    EXPECT_EQ(b.TotalBlock, a.TotalBlock);
  }
  EXPECT_EQ(a.Body.size() % 8, 0u);
  EXPECT_EQ(a.TotalBlock.size(), 68u);
}

TEST(ReceiptRoadEncode, LabelLimitCountsDistinctNonEmptyTexts) {
  dto::ReceiptItem item = Item(100);
  item.Label = "label-0";  // repeated in Labels: counts once
  // Adds label-0 to label-299, which is 300 distinct texts. The repeated label-0 and the empty
  // text add nothing, so the limit is reached but not passed until label-300 makes it 301.
  for (int i = 0; i < 300; ++i) item.Labels.push_back("label-" + std::to_string(i));
  item.Labels.push_back("");
  EXPECT_TRUE(encodeReceipt(Purchase({item}, 100), nullptr).Errors.empty());
  item.Labels.push_back("label-300");
  const EncodeResult r = encodeReceipt(Purchase({item}, 100), nullptr);
  ASSERT_EQ(r.Errors.size(), 1u);
  EXPECT_TRUE(errors::Is(r.Errors[0], receipt20::ErrIllegalDataFormat));
  EXPECT_EQ(Messages(r.Errors[0]).back(), "item 0 labels count 301 shouldn't exceed 300");
}

TEST(ReceiptRoadEncode, ItemReductionAndReceivedMoneyChecks) {
  // Each limit is tried on both sides. Reductions of 600 + 400 may equal the price of 1000, but
  // 600 + 401 may not. Cash may differ from the total by exactly 10000 either way, so 40000 and
  // 60000 pass for 50000 while 39999 and 60001 fail.
  struct Case {
    std::uint64_t price, discount, other, cash;
    std::string want;  // last context message, "" for success
  } cases[] = {
      {1000, 600, 401, 0, "item 0 total discount 1001 shouldn't exceed item price 1000"},
      {1000, 600, 400, 0, ""},
      {50000, 0, 0, 60000, ""},
      {50000, 0, 0, 40000, ""},
      {50000, 0, 0, 60001, "difference 10001 between 50000 and 60001 is larger than 10000"},
      {50000, 0, 0, 39999, "difference 10001 between 50000 and 39999 is larger than 10000"},
  };
  for (const auto& c : cases) {
    dto::ReceiptItem item = Item(c.price);
    item.Discount = c.discount;
    item.Other = c.other;
    const EncodeResult r = encodeReceipt(Purchase({item}, c.cash), nullptr);
    if (c.want.empty()) {
      EXPECT_TRUE(r.Errors.empty()) << c.price << " " << c.cash;
      // A row that expects success has no error to look at, so the checks on Errors[0] must be
      // skipped.
      continue;
    }
    ASSERT_EQ(r.Errors.size(), 1u);
    EXPECT_TRUE(errors::Is(r.Errors[0], receipt20::ErrIllegalCalculation));
    EXPECT_EQ(Messages(r.Errors[0]).back(), c.want);
  }
}

TEST(ReceiptRoadEncode, TotalsThatWouldPassSixteenDigitsAreRefused) {
  // Two items at the largest price: their sum no longer fits the packed totals, and a wrapped
  // 64-bit sum must never be compared with the money received.
  const std::uint64_t max = receipt20::kMaxAmount;
  const EncodeResult r = encodeReceipt(Purchase({Item(max), Item(max)}, max), nullptr);
  // Only the first error is pinned down here, not how many are reported.
  ASSERT_FALSE(r.Errors.empty());
  EXPECT_TRUE(errors::Is(r.Errors[0], receipt20::ErrIllegalCalculation));
}

TEST(ReceiptRoadRefund, FieldsAreCheckedInOrder) {
  // The valid reference. Each row below changes one field of it, so the message can only come from
  // that field. Among them, 10000000000000000 has seventeen digits, one too many, and 20250230 has
  // the right shape but names a day that does not exist.
  dto::RefundInfo good{"AB123456789012", 7, "20250305090052", "123456789012"};
  ASSERT_TRUE(validateRefundInfo(&good).has_value());
  struct Case {
    dto::RefundInfo r;
    std::string want;
  } cases[] = {
      {{"ab123456789012", 7, "20250305090052", "123456789012"}, "bad RefundInfo.TerminalID value"},
      {{"AB123456789012", 0, "20250305090052", "123456789012"}, "bad RefundInfo.ReceiptSeq value"},
      {{"AB123456789012", 10000000000000000ULL, "20250305090052", "123456789012"}, "bad RefundInfo.ReceiptSeq value"},
      {{"AB123456789012", 7, "2025-03-05 09:00", "123456789012"}, "bad RefundInfo.DateTime value"},
      {{"AB123456789012", 7, "20250230090052", "123456789012"}, "bad RefundInfo.DateTime value"},
      {{"AB123456789012", 7, "20250305090052", "12345678901a"}, "bad RefundInfo.FiscalSign value"},
      {{"AB123456789012", 7, "20250305090052", "12345678901"}, "bad RefundInfo.FiscalSign value"},
      {{"AB123456789012", 7, "20250305090052", "1234567890123"}, "bad RefundInfo.FiscalSign value"},
  };
  for (const auto& c : cases) {
    auto r = validateRefundInfo(&c.r);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
  }
  EXPECT_EQ(validateRefundInfo(nullptr).error().Text(), "no RefundInfo passed");
}

TEST(ReceiptRoadRefund, PurchaseRefundIsCheckedOnlineOtherRefundsAreNot) {
  dto::Receipt r = Purchase({Item(100)}, 100);
  r.Operation = 1;
  // A missing reference is reported even though no validator is passed.
  EXPECT_EQ(encodeReceipt(r, nullptr).Errors.at(0).Text(), "RefundInfo is required");

  r.RefundInfo = dto::RefundInfo{"AB123456789012", 7, "20250305090052", "123456789012"};
  FakeRefunds refunds;
  EncodeResult ok = encodeReceipt(r, &refunds);
  ASSERT_TRUE(ok.Errors.empty());
  EXPECT_EQ(refunds.calls, 1);
  // The twelve digits of the sign are packed two to a byte, so "12" becomes 0x12.
  EXPECT_EQ(refunds.sign, (std::array<std::uint8_t, 6>{0x12, 0x34, 0x56, 0x78, 0x90, 0x12}));
  // The date and time digits are packed the same way, with 0x54 standing between the day and the
  // hour.
  EXPECT_EQ(refunds.time, (bcd::PackedTime{0x20, 0x25, 0x03, 0x05, 0x54, 0x09, 0x00, 0x52}));
  ASSERT_TRUE(ok.Model.RefundInfo.has_value());
  EXPECT_EQ(ok.Model.RefundInfo->ReceiptSeq, 7u);

  // A plain false means the check was made and the reference refused, which gives its own error
  // text. An error result, as set further down, means the check itself failed, and its text is
  // kept as the first message with the context added after it.
  refunds.answer = false;
  EncodeResult no = encodeReceipt(r, &refunds);
  ASSERT_EQ(no.Errors.size(), 1u);
  EXPECT_EQ(no.Errors[0].Text(), "invalid RefundInfo");

  refunds.answer = errors::Errorf("try later");
  EncodeResult later = encodeReceipt(r, &refunds);
  ASSERT_EQ(later.Errors.size(), 1u);
  EXPECT_EQ(later.Errors[0].Text(), "try later");
  EXPECT_EQ(Messages(later.Errors[0]),
            (std::vector<std::string>{"try later", "failed to check RefundInfo online", "failed to validate RefundInfo"}));

  // An advance refund carries no reference and is not checked.
  r.Type = 1;
  // The counter still holds the earlier calls, so it is cleared to show that this encoding makes
  // none. The receipt keeps its RefundInfo, yet the model must come out without one.
  refunds.calls = 0;
  EncodeResult advance = encodeReceipt(r, &refunds);
  EXPECT_TRUE(advance.Errors.empty());
  EXPECT_EQ(refunds.calls, 0);
  EXPECT_FALSE(advance.Model.RefundInfo.has_value());
}

}  // namespace
}  // namespace quorvel::rest
