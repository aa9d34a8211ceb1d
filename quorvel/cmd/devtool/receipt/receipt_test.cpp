/*
 * Checks the generator in two ways: by calling its functions in this process and by running the
 * real executable. The draws are random, so the in-process tests check properties that hold for
 * any draw, and repeat until a wanted case has turned up. The last test follows a receipt through
 * its files: it reads the JSON back, has the REST service's encoder build a model from it, and
 * compares that with the generated body and total block.
 */
#include "quorvel/cmd/devtool/receipt/receipt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "orvane/common/lib/receipt/receipt20/receipt_codec.h"
#include "orvane/common/lib/testenv/testenv.h"
#include "quorvel/cmd/devtool/runtool_test.h"
#include "quorvel/rest/receipt_road.h"

namespace quorvel::cmd::devtool::receipt {
namespace {

using runtool::Quorvel;
using runtool::Slurp;
using ::orvane::common::lib::testenv::TempDir;
using Json = nlohmann::json;

std::chrono::sys_seconds Now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

TEST(DevtoolReceiptGenerate, AmountsAddUp) {
  // The targets cover the edges: 0 makes the amounts zero, 1 is smaller than the item count may
  // be, and 4294967295 is the largest value the 32-bit TargetSum option can hold.
  for (std::uint64_t target : {0ull, 1ull, 100ull, 100000ull, 4294967295ull}) {
    for (int run = 0; run < 20; ++run) {
      const auto [m, d] = GenerateReceipt(target, Now(), 0, 0);
      ASSERT_GE(m.Items.size(), 1u);
      ASSERT_LE(m.Items.size(), 3u);
      // How the sum splits between cash and card is random, so only the total can be checked.
      EXPECT_EQ(m.ReceivedCash + m.ReceivedCard, target);
      EXPECT_EQ(d.ReceivedCash + d.ReceivedCard, target);
      EXPECT_EQ(static_cast<std::uint64_t>(m.FinalPrice()), target);
      for (const auto& item : m.Items) {
        EXPECT_EQ(item.VATPercent, 12);
        if (target == 0) {
          EXPECT_EQ(item.Price, 0u);
          EXPECT_EQ(item.VAT, 0u);
          EXPECT_EQ(item.Discount + item.Other, 0u);
        }
      }
    }
  }
}

TEST(DevtoolReceiptGenerate, SharesAndVAT) {
  // 100 over three items: 33, 33, 34. Find a three-item draw.
  bool seen = false;
  // Three items come up in about one draw of three, so 100 tries practically never miss. The flag
  // turns a miss into a failure instead of a test that checked nothing.
  for (int run = 0; run < 100 && !seen; ++run) {
    const auto [m, d] = GenerateReceipt(100, Now(), 0, 0);
    if (m.Items.size() != 3) continue;
    seen = true;
    std::vector<std::uint64_t> shares;
    // The share is not stored in the item; it is recovered from the price and its deductions.
    for (const auto& item : m.Items) shares.push_back(item.Price - item.Discount - item.Other);
    EXPECT_EQ(shares, (std::vector<std::uint64_t>{33, 33, 34}));
    EXPECT_EQ(m.Items[0].Name[0], 'A');
    EXPECT_EQ(m.Items[2].Name[0], 'C');
  }
  EXPECT_TRUE(seen);
  const auto [item, rest] = generateItem('B', 1000, 12);
  // 1000 * 12 / 112 is 107.14, and the integer division drops the fraction.
  EXPECT_EQ(item.VAT, 107u);
  EXPECT_EQ(rest.VAT, 107u);
  EXPECT_EQ(item.Price - item.Discount - item.Other, 1000u);
  EXPECT_GE(item.Name.size(), 4u);
  // The length is a draw of 0..79 plus 4.
  EXPECT_LE(item.Name.size(), 83u);
  EXPECT_EQ(item.Name, std::string(item.Name.size(), 'B'));
  EXPECT_EQ(rest.Label, "");
  // The field must be set even when its value is 0, or an owner type of 0 could not be told from a
  // missing one in the JSON.
  EXPECT_TRUE(rest.OwnerType.has_value());
}

TEST(DevtoolReceiptGenerate, RefundInfoOnlyForPurchaseRefunds) {
  const struct {
    std::uint8_t type, operation;
    bool refund;
  } cases[] = {{0, 0, false}, {0, 1, true}, {1, 1, false}, {2, 1, false}, {2, 0, false}};
  // Just one of these rows, a purchase with a refund, may carry refund details; both forms have to
  // agree on that.
  for (const auto& c : cases) {
    const auto [m, d] = GenerateReceipt(100000, Now(), c.type, c.operation);
    EXPECT_EQ(m.RefundInfo.has_value(), c.refund);
    ASSERT_EQ(d.RefundInfo.has_value(), c.refund);
    if (!c.refund) continue;
    EXPECT_EQ(d.RefundInfo->TerminalID, "ZZ000000000000");
    EXPECT_EQ(d.RefundInfo->ReceiptSeq, 1u);
    EXPECT_EQ(d.RefundInfo->DateTime, "20240101090405");
    EXPECT_EQ(d.RefundInfo->FiscalSign, "000000000000");
    EXPECT_EQ(m.RefundInfo->TerminalID->String(), "ZZ000000000000");
    // Six bytes in the model match the twelve digits checked in the record above.
    EXPECT_EQ(m.RefundInfo->FiscalSign, std::vector<std::uint8_t>(6, 0));
    // Midnight of 1 January 2024 UTC is 1704067200; 9 hours, 4 minutes and 5 seconds add 32645.
    EXPECT_EQ(m.RefundInfo->DateTime->time_since_epoch().count(), 1704099845);
  }
}

TEST(DevtoolReceiptGenerate, JSONLeavesOutEmptyFields) {
  // Over many draws: zero provider, card type, empty TIN or PINFL never show; OwnerType 0 does.
  bool ownerZero = false, providerZero = false, cardZero = false, noTIN = false;
  // The rarest case looked for is a provider of 0, one draw in a hundred, so 300 runs give about
  // three of them.
  for (int run = 0; run < 300; ++run) {
    const auto [m, d] = GenerateReceipt(100000, Now(), 0, 0);
    const Json j = Json::parse(dto::Marshal(d, 2));
    const Json& x = j["ExtraInfo"];
    // The comparison works in both directions: the key must be there for a non-zero value and
    // absent for zero.
    EXPECT_EQ(x.contains("QRPaymentProvider"), d.ExtraInfo->QRPaymentProvider != 0);
    EXPECT_EQ(x.contains("CardType"), d.ExtraInfo->CardType != 0);
    EXPECT_EQ(x.contains("TIN"), !d.ExtraInfo->TIN.empty());
    EXPECT_EQ(x.contains("PINFL"), !d.ExtraInfo->PINFL.empty());
    EXPECT_FALSE(x.contains("Other"));
    EXPECT_EQ(x["QRPaymentID"].get<std::string>().size(), 36u);
    // Index 14 is the first digit of the third group, after 8 digits, a hyphen, 4 digits and a
    // hyphen; it holds the UUID version.
    EXPECT_EQ(x["QRPaymentID"].get<std::string>()[14], '4');
    providerZero |= d.ExtraInfo->QRPaymentProvider == 0;
    cardZero |= d.ExtraInfo->CardType == 0;
    noTIN |= d.ExtraInfo->TIN.empty();
    for (const auto& item : j["Items"]) {
      // This has to be an ASSERT, because reading a missing key of a const Json on the next line
      // would be undefined.
      ASSERT_TRUE(item.contains("OwnerType"));
      ownerZero |= item["OwnerType"] == 0;
      EXPECT_FALSE(item.contains("Label"));
      if (item.contains("CommissionInfo")) {
        // An entry may lack one of the numbers but not both, as it is made only when at least one
        // was drawn.
        EXPECT_TRUE(item["CommissionInfo"].contains("TIN") || item["CommissionInfo"].contains("PINFL"));
      }
    }
    // The location is the model's, not swapped.
    EXPECT_EQ(j["Location"]["Latitude"].get<double>(), m.Location->Latitude);
    // The comparison is exact, so the JSON text must carry enough digits to give back the same
    // double.
    EXPECT_EQ(j["Location"]["Longitude"].get<double>(), m.Location->Longitude);
    EXPECT_NEAR(m.Location->Latitude, 41.2958, 0.001);
    EXPECT_NEAR(m.Location->Longitude, 69.218415, 0.001);
  }
  // Without this the checks on left-out fields could pass without a zero or empty value ever
  // having been drawn.
  EXPECT_TRUE(ownerZero && providerZero && cardZero && noTIN);
}

TEST(DevtoolReceiptGenerate, CommandOutputsAndFiles) {
  TempDir dir;
  // Standard output: the JSON and a line end; no file.
  auto r = Quorvel({"devtool", "receipt", "gen", "-s", "5000"}, "", dir.Path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  // These 20 characters fix both the two-space indent and ReceivedCash as the first key.
  EXPECT_EQ(r.out.substr(0, 20), "{\n  \"ReceivedCash\": ");
  EXPECT_EQ(r.err, "");
  const Json printed = Json::parse(r.out);
  // Both keys are read whatever the split, so a payment of 0 must appear in the JSON too.
  EXPECT_EQ(printed["ReceivedCash"].get<std::uint64_t>() + printed["ReceivedCard"].get<std::uint64_t>(), 5000u);

  // Named files: the JSON without a line end, the body and the total block.
  const std::string json = dir.Path() + "/r.json", tlvOut = dir.Path() + "/r.tlv", total = dir.Path() + "/r.tb";
  r = Quorvel({"devtool", "receipt", "generate", "-t", "0", "-p", "0", "-o", json, "--tlv-out", tlvOut,
           "--total-block-out", total});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  const std::string text = Slurp(json);
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  struct stat st{};
  ASSERT_EQ(::stat(json.c_str(), &st), 0);
  // Only the owner's bits are compared, since the umask of the environment may remove the others.
  EXPECT_EQ(st.st_mode & 0600, 0600u);

  // The body decodes into the receipt the service makes of the same JSON. The service cuts
  // names to 63 characters before it encodes; the generator's names (up to 83) stay whole.
  namespace receipt20 = ::orvane::common::lib::receipt::receipt20;
  auto rec = dto::Unmarshal<dto::Receipt>(text);
  ASSERT_TRUE(rec.has_value());
  auto enc = rest::encodeReceipt(*rec, nullptr);
  ASSERT_TRUE(enc.Errors.empty()) << enc.Errors.front().Text();
  receipt20::Receipt want = enc.Model;
  // The loop below indexes the record's items by the model's count, so a difference must end the
  // test here.
  ASSERT_EQ(want.Items.size(), rec->Items->size());
  // Putting the full names back undoes the service's cut, which would otherwise make the bodies
  // differ for names over 63 characters.
  for (std::size_t i = 0; i < want.Items.size(); ++i) want.Items[i].Name = (*rec->Items)[i]->Name;
  const std::string body = Slurp(tlvOut), block = Slurp(total);
  auto decoded = receipt20::DecodeReceipt(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  ASSERT_TRUE(decoded.has_value());
  // The body carries the location as six-decimal text.
  ASSERT_TRUE(decoded->Receipt.Location.has_value() && want.Location.has_value());
  EXPECT_NEAR(decoded->Receipt.Location->Latitude, rec->Location->Latitude, 1e-6);
  EXPECT_NEAR(decoded->Receipt.Location->Longitude, rec->Location->Longitude, 1e-6);
  // Unlike the decoded body, the service's model keeps the location of the JSON unrounded, so
  // equality is exact here.
  EXPECT_EQ(want.Location->Latitude, rec->Location->Latitude);
  EXPECT_EQ(want.Location->Longitude, rec->Location->Longitude);
  auto encoded = receipt20::EncodeReceipt(want);
  ASSERT_TRUE(encoded.has_value());
  // want still has the unrounded location; encoding brings it to the same six decimals, so the
  // bytes can be equal.
  EXPECT_EQ(body, std::string(encoded->Body.begin(), encoded->Body.end()));
  EXPECT_EQ(block, std::string(encoded->TotalBlock.begin(), encoded->TotalBlock.end()));
  // The decoded receipt has the rounded location. Taking it over lets the whole-receipt comparison
  // check the remaining fields exactly.
  want.Location = decoded->Receipt.Location;
  EXPECT_TRUE(decoded->Receipt == want);

  // Only the total block: no body file.
  const std::string onlyBlock = dir.Path() + "/only.tb";
  // Without -o the JSON goes to standard output as usual; the block does not depend on a body file
  // being asked for.
  r = Quorvel({"devtool", "receipt", "gen", "--total-block-out", onlyBlock}, "", dir.Path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_GE(Slurp(onlyBlock).size(), 68u);

  // Bad options.
  r = Quorvel({"devtool", "receipt", "gen", "-t", "3"});
  // 3 is within the range the parser accepts, so this refusal is Generate's own and its text
  // appears on standard output.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("bad receipt-type value")) << r.out;
  r = Quorvel({"devtool", "receipt", "gen", "-p", "2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("bad operation-type value")) << r.out;
  r = Quorvel({"devtool", "receipt", "gen", "-o", dir.Path() + "/no/such/dir.json"});
  EXPECT_EQ(r.status, 1);
  // The output's parent directories are not created; the system's error text reaches the user
  // through the returned error.
  EXPECT_NE(r.out.find("No such file or directory"), std::string::npos) << r.out;
  // The group alone does nothing.
  r = Quorvel({"devtool", "receipt"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace quorvel::cmd::devtool::receipt
