/*
 * Checks how receipts are written to and read from JSON, and which error each kind of bad input
 * gives. `FullReceipt` supplies a filled record whose exact text is compared first and which is
 * then read back. The last test runs a table of inputs through `Unmarshal` and tells values of the
 * wrong type from text that is not JSON. Validation rules are not run here, so decoding alone
 * decides the results.
 */
#include "quorvel/dto/receipt.h"

#include <gtest/gtest.h>

namespace quorvel::dto {
namespace {

// Mixes filled, zero and unset fields, so that the written text shows which ones are left out. The
// refund, location and extra parts are all present.
Receipt FullReceipt() {
  Receipt r;
  r.ReceivedCash = 1000;
  r.ReceivedCard = 12345;
  r.Time = "2024-03-01 09:05:07";
  r.Type = 0;
  r.Operation = 1;
  r.RefundInfo = RefundInfo{"ZZ000000000000", 1, "20240101090405", "000000000000"};
  r.Location = Location{69.2184, 41.3};
  ReceiptItem a;
  a.Name = "AAAA";
  a.Barcode = "4780000000007";
  a.Labels = {"L1", "L2"};
  a.SPIC = "10202001001000000";
  a.Units = 1500;
  a.PackageCode = "1234";
  // An optional that holds 0 counts as present, so "OwnerType":0 is written even though the field
  // is marked `kOmitEmpty`.
  a.OwnerType = 0;
  a.Price = 13345;
  a.VATPercent = 12;
  a.VAT = 1429;
  a.Amount = 2000;
  // Zero here is still written: the "omitempty" in this field's rule text concerns validation, and
  // only `kOmitEmpty` drops a key from the JSON.
  a.Discount = 0;
  a.Other = 0;
  // The empty second member is dropped, leaving only "TIN" in the object.
  a.CommissionInfo = CommissionInfo{"123456789", ""};
  ReceiptItem b;
  b.Name = "B";
  b.Price = 1;
  b.Amount = 1000;
  r.Items = std::vector<std::optional<ReceiptItem>>{a, b};
  ExtraInfo x;
  x.PhoneNumber = "998901234567";
  x.CashedOutFromCard = 10000;
  // A plain number marked `kOmitEmpty` is dropped at 0, so this key is missing from the expected
  // text.
  x.QRPaymentProvider = 0;
  x.CardType = 2;
  r.ExtraInfo = x;
  return r;
}

TEST(DtoReceiptJSON, WrittenInFieldOrderWithEmptyFieldsLeftOut) {
  // Compares the whole text, so a changed key order in a field table fails here, as does a changed
  // omit flag on a field that is empty in this receipt.
  EXPECT_EQ(Marshal(FullReceipt()),
            R"({"ReceivedCash":1000,"ReceivedCard":12345,"Time":"2024-03-01 09:05:07","Type":0,"Operation":1,)"
            R"("RefundInfo":{"TerminalID":"ZZ000000000000","ReceiptSeq":1,"DateTime":"20240101090405",)"
            R"("FiscalSign":"000000000000"},"Location":{"Latitude":69.2184,"Longitude":41.3},"Items":[)"
            R"({"Name":"AAAA","Barcode":"4780000000007","Labels":["L1","L2"],"SPIC":"10202001001000000",)"
            R"("Units":1500,"PackageCode":"1234","OwnerType":0,"Price":13345,"VATPercent":12,"VAT":1429,)"
            R"("Amount":2000,"Discount":0,"Other":0,"CommissionInfo":{"TIN":"123456789"}},)"
            R"({"Name":"B","Units":0,"Price":1,"VATPercent":0,"VAT":0,"Amount":1000,"Discount":0,"Other":0}],)"
            R"("ExtraInfo":{"PhoneNumber":"998901234567","CashedOutFromCard":10000,"CardType":2}})");
  Receipt bare;
  bare.OverwriteTotalVAT = 0;  // present, so written although 0
  // A whole number in a double is written as 41, not 41.0.
  bare.Location = Location{41, -69.5};
  // `Items` has no omit flag, so an absent list is written as null, while the absent `RefundInfo`
  // and `ExtraInfo` lose their keys.
  EXPECT_EQ(Marshal(bare), R"({"ReceivedCash":0,"ReceivedCard":0,"Time":"","OverwriteTotalVAT":0,"Type":0,)"
                           R"("Operation":0,"Location":{"Latitude":41,"Longitude":-69.5},"Items":null})");
  // The second argument is the indent width.
  const std::string pretty = Marshal(bare, 2);
  EXPECT_TRUE(pretty.starts_with("{\n  \"ReceivedCash\": 0,\n")) << pretty;
}

TEST(DtoReceiptJSON, ReadBackAndLenientKeys) {
  const Receipt want = FullReceipt();
  auto got = Unmarshal<Receipt>(Marshal(want));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // Receipts have no equality operator, so the two are compared through their JSON text.
  EXPECT_EQ(Marshal(*got), Marshal(want));

  // Keys match ignoring case; unknown keys are ignored; null keeps plain fields, clears optionals.
  auto r = Unmarshal<Receipt>(
      R"({"receivedcash":5,"RECEIVEDCARD":7,"Time":null,"Unknown":{"x":[1]},"RefundInfo":null,)"
      R"("Items":[null,{"name":"n","Price":2,"ownertype":3,"CommissionInfo":null}],"OverwriteTotalVAT":0})");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->ReceivedCash, 5u);
  EXPECT_EQ(r->ReceivedCard, 7u);
  EXPECT_EQ(r->Time, "");
  EXPECT_FALSE(r->RefundInfo.has_value());
  ASSERT_TRUE(r->Items.has_value());
  ASSERT_EQ(r->Items->size(), 2u);
  // A null element keeps its place in the list, so the item after it stays at index 1.
  EXPECT_FALSE((*r->Items)[0].has_value());
  EXPECT_EQ((*r->Items)[1]->Name, "n");
  EXPECT_EQ((*r->Items)[1]->OwnerType, std::optional<std::uint8_t>(3));
  EXPECT_EQ(r->OverwriteTotalVAT, std::optional<std::uint64_t>(0));

  // No list, a null list and an empty list are three different things to the rules.
  EXPECT_FALSE(Unmarshal<Receipt>("{}")->Items.has_value());
  EXPECT_FALSE(Unmarshal<Receipt>(R"({"Items":null})")->Items.has_value());
  // An empty list is present with no elements; `->empty()` is reached only because the optional
  // holds a value.
  EXPECT_TRUE(Unmarshal<Receipt>(R"({"Items":[]})")->Items->empty());
}

TEST(DtoReceiptJSON, WrongValuesAreTypeErrorsAndBrokenTextSyntaxErrors) {
  struct Case {
    const char* json;
    const char* text;  // "" for a syntax error
  };
  // The numbers sit just past the limits: 256 for uint8, 65536 for uint16 and 2^64 for uint64. The
  // last is too big for any integer type and is read as a double, hence 1.8446744073709552e+19 in
  // the message. Messages give the full path with list indexes, such as
  // Receipt.Items[0].Labels[1]. The syntax cases are empty text, an unclosed object, a second
  // value after the first and a byte that is not UTF-8.
  const Case cases[] = {
      {R"({"ReceivedCash":"1"})", "json: cannot unmarshal string into field Receipt.ReceivedCash of type uint64"},
      {R"({"ReceivedCash":-1})", "json: cannot unmarshal number -1 into field Receipt.ReceivedCash of type uint64"},
      {R"({"ReceivedCash":1.5})", "json: cannot unmarshal number 1.5 into field Receipt.ReceivedCash of type uint64"},
      {R"({"ReceivedCash":18446744073709551616})",
       "json: cannot unmarshal number 1.8446744073709552e+19 into field Receipt.ReceivedCash of type uint64"},
      {R"({"Type":256})", "json: cannot unmarshal number 256 into field Receipt.Type of type uint8"},
      {R"({"Time":5})", "json: cannot unmarshal number 5 into field Receipt.Time of type string"},
      {R"({"Items":{}})", "json: cannot unmarshal object into field Receipt.Items of type []dto.ReceiptItem"},
      {R"({"Items":[{"Price":1},true]})",
       "json: cannot unmarshal bool into field Receipt.Items[1] of type dto.ReceiptItem"},
      {R"({"Items":[{"Labels":["a",1]}]})",
       "json: cannot unmarshal number 1 into field Receipt.Items[0].Labels[1] of type string"},
      {R"({"Location":{"Latitude":"41"}})",
       "json: cannot unmarshal string into field Receipt.Location.Latitude of type float64"},
      {R"({"ExtraInfo":{"QRPaymentProvider":65536}})",
       "json: cannot unmarshal number 65536 into field Receipt.ExtraInfo.QRPaymentProvider of type uint16"},
      {"[]", "json: cannot unmarshal array into field Receipt of type dto.Receipt"},
      {"", ""},
      {"{", ""},
      {"{} {}", ""},
      {"{\"Time\":\"\xff\"}", ""},
  };
  for (const auto& c : cases) {
    // Names the input in any failure reported from this round of the loop.
    SCOPED_TRACE(c.json);
    auto r = Unmarshal<Receipt>(c.json);
    ASSERT_FALSE(r.has_value());
    // Decoding failures carry no call site of their own.
    EXPECT_TRUE(r.error()->CallLog.empty());
    if (*c.text) {
      std::shared_ptr<const UnmarshalTypeError> te;
      // `As` looks for a cause of the pointer's type and stores it in `te`, so the kind is checked
      // as well as the text.
      ASSERT_TRUE(errors::As(r.error(), te));
      EXPECT_EQ(r.error().Text(), c.text);
    } else {
      std::shared_ptr<const SyntaxError> se;
      ASSERT_TRUE(errors::As(r.error(), se)) << r.error().Text();
      // The JSON library starts its own exception texts with this prefix; it must not reach the
      // caller.
      EXPECT_FALSE(r.error().Text().starts_with("[json.exception")) << r.error().Text();
    }
  }
}

}  // namespace
}  // namespace quorvel::dto
