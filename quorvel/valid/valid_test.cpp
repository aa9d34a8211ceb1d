/*
 * Checks validation from three sides: the custom text rules called directly, the rules of a whole
 * `Receipt`, and the walk over a small local record with rule texts chosen per case. The receipt
 * cases start from `Valid`, which keeps its rules, change a fresh copy and compare the complete
 * failure text, so an extra or missing line shows as well. A further test takes a JSON body
 * through `Validate` and follows the error up to the message a client gets. The expected texts
 * come from `Line`, so new wording in `FieldError::Error` needs the same change there.
 */
#include "quorvel/valid/valid.h"

#include <gtest/gtest.h>

#include <functional>

#include "quorvel/dto/error_message.h"
#include "quorvel/dto/receipt.h"

namespace quorvel::valid {
namespace {

using dto::Receipt;
using dto::ReceiptItem;

// The functions are called directly, without a `Validator`; that `New` registers them under the
// right names shows in the receipt cases, which break all six.
TEST(ValidCustomRules, Table) {
  struct Case {
    bool (*rule)(std::string_view);
    // Used in the failure message alone, since a function pointer would not tell which rule it
    // was.
    const char* name;
    std::string_view text;
    bool want;
  };
  // Many cases stand in pairs on either side of a limit: hour 23 passes and 24 fails, 1900 has no
  // 29 February and 2000 has one. A trailing blank or line feed must fail too, because the whole
  // text has to match.
  const Case cases[] = {
      {IsDateTime, "isDateTime", "2024-03-01 09:05:07", true},
      {IsDateTime, "isDateTime", "2024-03-01 9:05:07", true},       // one-digit hour
      {IsDateTime, "isDateTime", "2024-03-01 23:59:59", true},
      {IsDateTime, "isDateTime", "2024-03-01 24:00:00", false},
      {IsDateTime, "isDateTime", "2024-3-01 09:05:07", false},      // one-digit month
      {IsDateTime, "isDateTime", "2024-03-1 09:05:07", false},      // one-digit day
      {IsDateTime, "isDateTime", "2024-03-01 09:05:07.123", true},  // fraction of a second
      {IsDateTime, "isDateTime", "2024-03-01 09:05:07,5", true},
      {IsDateTime, "isDateTime", "2024-03-01 09:05:07.", false},
      {IsDateTime, "isDateTime", "2024-02-30 09:05:07", false},
      {IsDateTime, "isDateTime", "2024-02-29 09:05:07", true},      // leap year
      {IsDateTime, "isDateTime", "2023-02-29 09:05:07", false},
      {IsDateTime, "isDateTime", "1900-02-29 09:05:07", false},     // century, not leap
      {IsDateTime, "isDateTime", "2000-02-29 09:05:07", true},
      {IsDateTime, "isDateTime", "2024-04-31 09:05:07", false},
      {IsDateTime, "isDateTime", "2024-13-01 09:05:07", false},
      {IsDateTime, "isDateTime", "2024-00-10 09:05:07", false},
      {IsDateTime, "isDateTime", "2024-03-00 09:05:07", false},
      {IsDateTime, "isDateTime", "2024-03-01T09:05:07", false},
      {IsDateTime, "isDateTime", "2024-03-01  09:05:07", true},     // two blanks
      {IsDateTime, "isDateTime", "2024-03-01 09:60:07", false},
      {IsDateTime, "isDateTime", "2024-03-01 09:05:60", false},
      {IsDateTime, "isDateTime", "2024-03-01 09:05", false},
      {IsDateTime, "isDateTime", " 2024-03-01 09:05:07", false},
      {IsDateTime, "isDateTime", "2024-03-01 09:05:07 ", false},
      {IsDateTime, "isDateTime", "2024-03-01 09:05:07\n", false},
      {IsDateTime, "isDateTime", "", false},
      {IsDateTimeNS, "isDateTimeNS", "20240101090405", true},
      {IsDateTimeNS, "isDateTimeNS", "2024010109040", false},       // thirteen digits
      {IsDateTimeNS, "isDateTimeNS", "20240230090405", false},
      {IsDateTimeNS, "isDateTimeNS", "20240101240405", false},
      {IsDateTimeNS, "isDateTimeNS", "20240101090405.5", true},
      {IsDateTimeNS, "isDateTimeNS", "202401010904050", false},
      {IsDateTimeNS, "isDateTimeNS", "", false},
      {IsValidTIN, "isValidTIN", "", true},
      {IsValidTIN, "isValidTIN", "12345678", false},
      {IsValidTIN, "isValidTIN", "123456789", true},
      {IsValidTIN, "isValidTIN", "123456789\n", false},
      {IsValidTIN, "isValidTIN", "12345678a", false},
      {IsValidPINFL, "isValidPINFL", "", true},
      {IsValidPINFL, "isValidPINFL", "1234567890123", false},
      {IsValidPINFL, "isValidPINFL", "12345678901234", true},
      {IsValidPhoneNumber, "isValidPhoneNumber", "", true},
      {IsValidPhoneNumber, "isValidPhoneNumber", "998901234567", true},
      {IsValidPhoneNumber, "isValidPhoneNumber", "99890123456", false},
      {IsValidPhoneNumber, "isValidPhoneNumber", "+998901234567", false},
      {IsValidPhoneNumber, "isValidPhoneNumber", "997901234567", false},
      {IsTerminalID, "isTerminalID", "ZZ000000000000", true},
      {IsTerminalID, "isTerminalID", "AB123456789012", true},
      {IsTerminalID, "isTerminalID", "ab123456789012", false},
      {IsTerminalID, "isTerminalID", "AB12345678901A", false},
      {IsTerminalID, "isTerminalID", "AB1234567890", false},
      {IsTerminalID, "isTerminalID", "", false},
  };
  // EXPECT keeps the loop going, so one run shows all the cases that differ.
  for (const auto& c : cases) EXPECT_EQ(c.rule(c.text), c.want) << c.name << " \"" << c.text << "\"";
}

// A receipt that keeps every rule; the cases below break one thing at a time.
Receipt Valid() {
  Receipt r;
  // Sixteen nines is the largest amount the rule admits; the case that goes 1 higher must fail
  // with `lte`. Several values below sit on their bound in the same way: type 2, operation 1, VAT
  // percent 99.
  r.ReceivedCash = 9999999999999999ull;
  r.Time = "2024-03-01 09:05:07";
  r.Type = 2;
  r.Operation = 1;
  // Filled by position: terminal id, receipt number, time as fourteen digits without separators,
  // fiscal sign.
  r.RefundInfo = dto::RefundInfo{"AB123456789012", 9999999999999999ull, "20240101090405", "123456789012"};
  // Neither coordinate may be 0, because `required` on a number means not 0.
  r.Location = dto::Location{41.3, 69.2};
  ReceiptItem it;
  it.Name = "N";
  it.Price = 1;
  it.VATPercent = 99;
  it.VAT = 999999999999ull;
  it.Amount = 1000;
  it.CommissionInfo = dto::CommissionInfo{"123456789", "12345678901234"};
  // The absent element in the middle is skipped but keeps its index, so the third item is reported
  // as Items[2].
  r.Items = std::vector<std::optional<ReceiptItem>>{it, std::nullopt, it};
  // PINFL stays empty here, which its rule accepts.
  dto::ExtraInfo x;
  x.TIN = "123456789";
  x.PhoneNumber = "998901234567";
  r.ExtraInfo = x;
  return r;
}

// Joins the expected line by hand instead of calling `FieldError::Error`, so the cases also check
// the wording.
std::string Line(const char* path, const char* field, const char* tag) {
  return std::string("Key: '") + path + "' Error:Field validation for '" + field + "' failed on the '" + tag + "' tag";
}

TEST(ValidReceipt, RulesOfEveryField) {
  const JSONValidator v = New();
  // A lambda without captures converts to a plain function pointer, which the cases marked [=]
  // copy. It needs the list and its first element to be present, as `Valid` leaves them.
  ReceiptItem& (*item0)(Receipt&) = [](Receipt& r) -> ReceiptItem& { return *(*r.Items)[0]; };
  struct Case {
    const char* what;
    // Gets a receipt of its own, so a change cannot leak into the next case.
    std::function<void(Receipt&)> change;
    std::string want;  // "" when valid
  };
  const Case cases[] = {
      {"valid as is", [](Receipt&) {}, ""},
      {"cash above sixteen nines", [](Receipt& r) { r.ReceivedCash = 10000000000000000ull; },
       Line("Receipt.ReceivedCash", "ReceivedCash", "lte")},
      {"card above sixteen nines", [](Receipt& r) { r.ReceivedCard = 10000000000000000ull; },
       Line("Receipt.ReceivedCard", "ReceivedCard", "lte")},
      {"no time", [](Receipt& r) { r.Time = ""; }, Line("Receipt.Time", "Time", "required")},
      {"time with T", [](Receipt& r) { r.Time = "2024-03-01T09:05:07"; }, Line("Receipt.Time", "Time", "isDateTime")},
      {"vat overwritten with 0", [](Receipt& r) { r.OverwriteTotalVAT = 0; }, ""},
      {"vat overwritten too large", [](Receipt& r) { r.OverwriteTotalVAT = 10000000000000000ull; },
       Line("Receipt.OverwriteTotalVAT", "OverwriteTotalVAT", "lte")},
      {"type 3", [](Receipt& r) { r.Type = 3; }, Line("Receipt.Type", "Type", "lte")},
      {"operation 2", [](Receipt& r) { r.Operation = 2; }, Line("Receipt.Operation", "Operation", "lte")},
      {"no refund info", [](Receipt& r) { r.RefundInfo.reset(); }, ""},
      {"refund terminal lower case", [](Receipt& r) { r.RefundInfo->TerminalID = "ab123456789012"; },
       Line("Receipt.RefundInfo.TerminalID", "TerminalID", "isTerminalID")},
      {"refund terminal empty", [](Receipt& r) { r.RefundInfo->TerminalID = ""; },
       Line("Receipt.RefundInfo.TerminalID", "TerminalID", "required")},
      {"refund seq 0", [](Receipt& r) { r.RefundInfo->ReceiptSeq = 0; },
       Line("Receipt.RefundInfo.ReceiptSeq", "ReceiptSeq", "required")},
      {"refund seq too large", [](Receipt& r) { r.RefundInfo->ReceiptSeq = 10000000000000000ull; },
       Line("Receipt.RefundInfo.ReceiptSeq", "ReceiptSeq", "lte")},
      {"refund time of 13 digits", [](Receipt& r) { r.RefundInfo->DateTime = "2024010109040"; },
       Line("Receipt.RefundInfo.DateTime", "DateTime", "isDateTimeNS")},
      {"refund sign empty", [](Receipt& r) { r.RefundInfo->FiscalSign = ""; },
       Line("Receipt.RefundInfo.FiscalSign", "FiscalSign", "required")},
      {"no location", [](Receipt& r) { r.Location.reset(); }, ""},
      {"latitude 0", [](Receipt& r) { r.Location->Latitude = 0; },
       Line("Receipt.Location.Latitude", "Latitude", "required")},
      {"no item list", [](Receipt& r) { r.Items.reset(); }, Line("Receipt.Items", "Items", "required")},
      {"empty item list", [](Receipt& r) { r.Items->clear(); }, ""},
      {"item name empty", [=](Receipt& r) { item0(r).Name = ""; }, Line("Receipt.Items[0].Name", "Name", "required")},
      {"item price 0", [=](Receipt& r) { item0(r).Price = 0; }, Line("Receipt.Items[0].Price", "Price", "required")},
      {"third item price too large", [](Receipt& r) { (*r.Items)[2]->Price = 10000000000000000ull; },
       Line("Receipt.Items[2].Price", "Price", "lte")},
      {"vat percent 100", [=](Receipt& r) { item0(r).VATPercent = 100; },
       Line("Receipt.Items[0].VATPercent", "VATPercent", "lte")},
      {"vat above twelve nines", [=](Receipt& r) { item0(r).VAT = 1000000000000ull; },
       Line("Receipt.Items[0].VAT", "VAT", "lte")},
      {"amount 0", [=](Receipt& r) { item0(r).Amount = 0; }, Line("Receipt.Items[0].Amount", "Amount", "required")},
      {"amount too large", [=](Receipt& r) { item0(r).Amount = 1000000000000ull; },
       Line("Receipt.Items[0].Amount", "Amount", "lte")},
      {"discount 0", [=](Receipt& r) { item0(r).Discount = 0; }, ""},
      {"discount too large", [=](Receipt& r) { item0(r).Discount = 10000000000000000ull; },
       Line("Receipt.Items[0].Discount", "Discount", "lte")},
      {"other too large", [=](Receipt& r) { item0(r).Other = 10000000000000000ull; },
       Line("Receipt.Items[0].Other", "Other", "lte")},
      {"commission tin of 8 digits", [=](Receipt& r) { item0(r).CommissionInfo->TIN = "12345678"; },
       Line("Receipt.Items[0].CommissionInfo.TIN", "TIN", "isValidTIN")},
      {"commission pinfl of 13 digits", [=](Receipt& r) { item0(r).CommissionInfo->PINFL = "1234567890123"; },
       Line("Receipt.Items[0].CommissionInfo.PINFL", "PINFL", "isValidPINFL")},
      {"commission empty", [=](Receipt& r) { item0(r).CommissionInfo = dto::CommissionInfo{}; }, ""},
      {"extra phone with plus", [](Receipt& r) { r.ExtraInfo->PhoneNumber = "+998901234567"; },
       Line("Receipt.ExtraInfo.PhoneNumber", "PhoneNumber", "isValidPhoneNumber")},
      {"extra pinfl bad", [](Receipt& r) { r.ExtraInfo->PINFL = "1"; },
       Line("Receipt.ExtraInfo.PINFL", "PINFL", "isValidPINFL")},
      {"extra cashed out too large", [](Receipt& r) { r.ExtraInfo->CashedOutFromCard = 10000000000000000ull; },
       Line("Receipt.ExtraInfo.CashedOutFromCard", "CashedOutFromCard", "lte")},
      {"two broken fields, in field order",
       [=](Receipt& r) {
         // The changes are made in the opposite order to the expected lines, which shows that the
         // report follows the walk through the fields and not the order of the edits.
         r.ExtraInfo->TIN = "1";
         item0(r).Price = 0;
       },
       Line("Receipt.Items[0].Price", "Price", "required") + "\n" +
           Line("Receipt.ExtraInfo.TIN", "TIN", "isValidTIN")},
      {"first failing rule only, every field",
       [](Receipt& r) {
         // An empty time breaks `required` and would break `isDateTime` as well; checking stops at
         // the first, so one line is expected for this field, while the later fields are still
         // checked.
         r.Time = "";
         r.Type = 9;
         r.Location->Longitude = 0;
       },
       Line("Receipt.Time", "Time", "required") + "\n" + Line("Receipt.Type", "Type", "lte") + "\n" +
           Line("Receipt.Location.Longitude", "Longitude", "required")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Receipt r = Valid();
    c.change(r);
    auto failed = v.Validator.Struct(r);
    // A failure has at least one line, so the empty text can stand for the null pointer of a valid
    // receipt.
    EXPECT_EQ(failed ? failed->Text() : "", c.want);
  }
}

TEST(ValidReceipt, JsonBodyThroughValidate) {
  const JSONValidator v = New();
  // The null element counts in the index, so the price of 0 is reported under Items[1]; the hour
  // with one digit is accepted.
  auto body = dto::Unmarshal<Receipt>(R"({"Time":"2024-03-01 9:05:07","Items":[null,{"Name":"x","Price":0,"Amount":1}]})");
  ASSERT_TRUE(body.has_value());
  // Must stay directly above the `Validate` call: the expected number is that of the next line,
  // and anything put in between makes the check of `At` fail.
  const int line = __LINE__ + 1;
  auto r = v.Validate(*body);
  ASSERT_FALSE(r.has_value());
  const errors::Error& err = r.error();
  // The error's text is that of its reason; the context "json validation fail" is kept apart in
  // `CallLog`.
  EXPECT_EQ(err.Text(), Line("Receipt.Items[1].Price", "Price", "required"));
  ASSERT_EQ(err->CallLog.size(), 1u);
  EXPECT_EQ(err->CallLog[0].Message, "json validation fail");
  // The default argument of `Validate` takes the position of its caller, so the entry names this
  // test and not the header. The file appears without its directories.
  EXPECT_EQ(err->CallLog[0].At, "valid_test.cpp:" + std::to_string(line));
  std::shared_ptr<const ValidationErrors> ve;
  // `As` hands back the typed reason, which gives access to the tag and path of a failure without
  // parsing its text.
  ASSERT_TRUE(errors::As(err, ve));
  ASSERT_EQ(ve->Errors.size(), 1u);
  EXPECT_EQ(ve->Errors[0].Tag, "required");

  // The answer the POS gets.
  dto::ErrorMessage m = dto::NewErrorMessage(err).AddDetails("failed to validate Receipt");
  // The reason is still the line that `err.Text()` gives, also after details were added.
  EXPECT_EQ(m.Type, "*valid.ValidationErrors");
  EXPECT_EQ(m.Reason, Line("Receipt.Items[1].Price", "Price", "required"));

  // An empty list is present and passes `required`; the null further down leaves the list absent,
  // which fails it.
  auto ok = dto::Unmarshal<Receipt>(R"({"Time":"2024-03-01 09:05:07","Items":[]})");
  EXPECT_TRUE(v.Validate(*ok).has_value());
  auto missing = dto::Unmarshal<Receipt>(R"({"Time":"2024-03-01 09:05:07","Items":null})");
  auto failed = v.Validate(*missing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), Line("Receipt.Items", "Items", "required"));
}

TEST(ValidRules, NumbersTextsAndUnknownRules) {
  // Has one member for each kind of value tried here: a text, a floating-point number, a signed
  // integer and an optional unsigned number.
  struct Rec {
    std::string S;
    double F = 0;
    std::int64_t I = 0;
    std::optional<std::uint8_t> P;
  };
  Validator v;
  // Captures `v` by reference, so a rule registered later counts in the calls after it. An empty
  // rule text leaves its field unchecked.
  auto check = [&](const char* s_rules, const char* f_rules, const char* i_rules, const char* p_rules, Rec r) {
    struct Table {
      const char *s, *f, *i, *p;
    } t{s_rules, f_rules, i_rules, p_rules};
    // Passes the fields to the walker one by one with the rule texts of the current case, so the
    // order of these calls is the order of the reported tags.
    struct W {
      const Table& t;
      Walker& w;
      void operator()(const Rec& r) {
        w("S", r.S, t.s);
        w("F", r.F, t.f);
        w("I", r.I, t.i);
        w("P", r.P, t.p);
      }
    };
    // The walker keeps a reference to this list and appends to it, so the list has to outlive the
    // walker.
    std::vector<FieldError> out;
    Walker w(v, "Rec", out);
    W{t, w}(r);
    std::string tags;
    // Puts a blank after each entry, also the last, which is why the expected texts end in one.
    for (const auto& e : out) tags += e.Field + ":" + e.Tag + " ";
    return tags;
  };
  // Texts count characters, not bytes.
  EXPECT_EQ(check("min=2,lte=3", "", "", "", Rec{"\xD0\x96\xD0\x96", 0, 0, {}}), "");
  // Two bytes but one character: counting bytes would let it pass min=2.
  EXPECT_EQ(check("min=2,lte=3", "", "", "", Rec{"\xD0\x96", 0, 0, {}}), "S:min ");
  EXPECT_EQ(check("lte=3", "", "", "", Rec{"abcd", 0, 0, {}}), "S:lte ");
  // 1.6 is above 1.5 and -3 is below -2; the failing F does not stop the check of I.
  EXPECT_EQ(check("", "lte=1.5", "gte=-2", "", Rec{"", 1.6, -3, {}}), "F:lte I:gte ");
  // A present optional value is checked even when 0; "required" then holds.
  EXPECT_EQ(check("", "", "", "omitempty,gte=1", Rec{"", 0, 0, std::uint8_t{0}}), "P:gte ");
  // `required` is skipped for a value that is present, then 0 <= 5 holds.
  EXPECT_EQ(check("", "", "", "required,lte=5", Rec{"", 0, 0, std::uint8_t{0}}), "");
  EXPECT_EQ(check("", "", "", "required", Rec{}), "P:required ");
  // `omitempty` stands first and ends the check of an absent value before `required` is reached;
  // with the two swapped the field would fail.
  EXPECT_EQ(check("", "", "", "omitempty,required", Rec{}), "");
  // A rule nobody registered never passes, so a typing error in a table shows at once.
  EXPECT_EQ(check("isNothing", "", "", "", Rec{"x", 0, 0, {}}), "S:isNothing ");
  // Names are looked up at each check, so the same validator accepts the rule from now on.
  v.RegisterValidation("isNothing", [](std::string_view) { return true; });
  EXPECT_EQ(check("isNothing", "", "", "", Rec{"x", 0, 0, {}}), "");
}

}  // namespace
}  // namespace quorvel::valid
