#include <gtest/gtest.h>

#include "quorvel/dto/receipt.h"
#include "quorvel/valid/valid.h"

namespace quorvel::valid {
namespace {

dto::Receipt WithItems(std::size_t n) {
  dto::Receipt r;
  r.Time = "2025-03-05 09:00:52";
  dto::ReceiptItem item;
  item.Name = "x";
  item.Price = 100;
  item.Amount = 1000;
  // Null elements are not validated themselves, so long lists stay cheap to check.
  r.Items.emplace(n, std::nullopt);
  r.Items->front() = item;
  return r;
}

// The drive signs the item count as a 16-bit number it reads as signed: a receipt with more
// items than it can count is refused before it is encoded.
TEST(ValidItemsBound, ItemCountStopsBeforeTheDrivesCountWraps) {
  const JSONValidator v = New();
  EXPECT_TRUE(v.Validate(WithItems(kMaxReceiptItems)).has_value());
  auto failed = v.Validate(WithItems(kMaxReceiptItems + 1));
  ASSERT_FALSE(failed.has_value());
  std::shared_ptr<const ValidationErrors> errs;
  ASSERT_TRUE(errors::As(failed.error(), errs));
  ASSERT_EQ(errs->Errors.size(), 1u);
  EXPECT_EQ(errs->Errors[0].Error(), "Key: 'Receipt.Items' Error:Field validation for 'Items' failed on the 'max' tag");
  EXPECT_EQ(errs->Errors[0].Param, "32767");
  // 65536 items would have wrapped the unsigned count to 0.
  EXPECT_FALSE(v.Validate(WithItems(65536)).has_value());
}

// A hostile body of many invalid items: the elements of an over-long list are not looked into,
// and the failures of a long list within the bound stop at a fixed number.
TEST(ValidItemsBound, HostileListsStayCheap) {
  const JSONValidator v = New();
  dto::Receipt huge;
  huge.Time = "2025-03-05 09:00:52";
  huge.Items.emplace(300000, dto::ReceiptItem{});
  auto failed = v.Validate(huge);
  ASSERT_FALSE(failed.has_value());
  std::shared_ptr<const ValidationErrors> errs;
  ASSERT_TRUE(errors::As(failed.error(), errs));
  ASSERT_EQ(errs->Errors.size(), 1u);
  EXPECT_EQ(errs->Errors[0].Tag, "max");

  dto::Receipt many = huge;
  many.Items->resize(kMaxReceiptItems);
  failed = v.Validate(many);
  ASSERT_FALSE(failed.has_value());
  ASSERT_TRUE(errors::As(failed.error(), errs));
  EXPECT_EQ(errs->Errors.size(), kMaxFieldFailures);
  EXPECT_EQ(errs->Errors.front().Namespace.rfind("Receipt.Items[0].", 0), 0u) << errs->Errors.front().Namespace;
}

}  // namespace
}  // namespace quorvel::valid
