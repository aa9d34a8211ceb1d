/*
 * Checks how register-receipt answers are taken apart: the split by size, the reading of the open
 * and the decrypted receipt info, and the texts that dumps and failure reports print. Answers laid
 * out by Built go through NewRegisterReceiptResponse and NewSemiEncryptedReceiptInfo, or through
 * DecodeFullReceiptHeaderOnly. NewDecryptedReceiptInfo then takes plain bytes together with the
 * info of an answer, because the total block ends with the time from the open part. Failure tests
 * spoil one field at a time and compare the reason text, mostly with the newest call-log message
 * as well.
 */
#include "orvane/common/lib/decoder/decoder0300/decoder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "orvane/common/lib/decoder/decoder0300/answer_builder_test.h"
#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/testenv/zone.h"

namespace orvane::common::lib::decoder::decoder0300 {
namespace {

using testing::Answer;
using testing::Bytes;

// The log grows at its end, so back() of the result is the context added last, by the site nearest
// the caller. The handle is read through directly: e must hold a record.
std::vector<std::string> Messages(const errors::Error& e) {
  std::vector<std::string> out;
  for (const auto& c : e->CallLog) out.push_back(c.Message);
  return out;
}

// Sets the zone for one test and restores the process's afterwards.
struct ScopedUTC : ::orvane::common::lib::testenv::PinnedZone {
  // Declare it as a named local. A temporary would end at once and restore the zone before the
  // decoding under test runs.
  ScopedUTC() : PinnedZone("UTC0") {}
};

// An answer whose bytes are laid out by the builder (the signature does not matter here).
Bytes Built(const Answer& a, std::size_t size) {
  // One drive, made on the first call, serves all later calls of the process.
  static testing::OlderDrive drive;
  return testing::BuildRegisterAnswer(drive, a, size);
}

// The sizes add up: hash 32 + pad 13 + semi-encrypted info 50 + signature 64 = 159; the enciphered
// key of 32 makes 191; the clear key of 32 and the fiscal sign of 6 make 229. The 64 enciphered
// bytes are 32 + 13 + the first 19 of the 50, which leaves 31 open ones.
TEST(Decoder0300, SizesFollowFromTheAmountsBlock) {
  EXPECT_EQ(kPadSize, 13u);
  EXPECT_EQ(kEncryptedInfoSize, 64u);
  EXPECT_EQ(kSignedSize, 159u);
  EXPECT_EQ(kWithKeySize, 191u);
  EXPECT_EQ(kFullSize, 229u);
}

TEST(Decoder0300, AnswerSizes) {
  // The values sit right beside the three accepted sizes, so a decoder that took a minimum or a
  // range instead of exact sizes would be caught.
  for (std::size_t n : {0u, 1u, 158u, 160u, 190u, 192u, 228u, 230u}) {
    auto r = NewRegisterReceiptResponse(Bytes(n));
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_EQ(r.error().Text(), format::Sprintf("bad receipt register response data size %v, it should be 229, 191, or 159", n));
  }
  const Answer a;
  struct Case {
    std::size_t size, encrypted_key, key, sign;
  };
  // The columns after the size give the expected lengths of the optional parts; a part that the
  // size does not cover must come out empty, not as a failure.
  for (const Case c : {Case{159, 0, 0, 0}, Case{191, 32, 0, 0}, Case{229, 32, 32, 6}}) {
    const Bytes b = Built(a, c.size);
    ASSERT_EQ(b.size(), c.size);
    auto r = NewRegisterReceiptResponse(b);
    ASSERT_TRUE(r.has_value()) << errors::Detailed(r.error());
    EXPECT_EQ(r->EncryptedHash, Bytes(b.begin(), b.begin() + 32));
    EXPECT_EQ(r->EncrypterPad, Bytes(b.begin() + 32, b.begin() + 45));
    EXPECT_EQ(r->SemiEncryptedReceiptInfo, Bytes(b.begin() + 45, b.begin() + 95));
    EXPECT_EQ(r->Signature, Bytes(b.begin() + 95, b.begin() + 159));
    EXPECT_EQ(r->EncryptedCipherKey.size(), c.encrypted_key);
    EXPECT_EQ(r->CipherKey.size(), c.key);
    EXPECT_EQ(r->FiscalSign.size(), c.sign);
    if (c.size == 229) {
      EXPECT_EQ(r->CipherKey, a.CipherKey);
      EXPECT_EQ(r->FiscalSign, a.FiscalSign);
    }
    auto info = NewSemiEncryptedReceiptInfo(*r);
    ASSERT_TRUE(info.has_value()) << errors::Detailed(info.error());
    EXPECT_EQ(info->OpenInfo, a.Open());
    // The enciphered info crosses field borders: the hash (0..31), the pad (32..44) and the first
    // 19 bytes of SemiEncryptedReceiptInfo (45..63) must be joined back into bytes 0..63 of the
    // answer.
    EXPECT_EQ(info->EncryptedInfo, Bytes(b.begin(), b.begin() + 64));
  }
}

TEST(Decoder0300, SemiEncryptedInfoFields) {
  const ScopedUTC utc;
  const Answer a;
  auto r = NewRegisterReceiptResponse(Built(a, 191)).value();
  auto s = NewSemiEncryptedReceiptInfo(r).value();
  ASSERT_TRUE(s.TransactionTime.has_value());
  EXPECT_EQ(*s.TransactionTime, std::chrono::sys_days{std::chrono::year{2024} / 1 / 31} + std::chrono::hours{12} +
                                    std::chrono::minutes{5} + std::chrono::seconds{9});
  EXPECT_EQ(s.ReceiptSeq.ToLong(), 42u);
  EXPECT_EQ(s.Count.ToLong(), 3u);
  EXPECT_EQ(s.Number.ToLong(), 7u);
  EXPECT_EQ(s.Type, 1);
  EXPECT_EQ(s.Version, 0x0321);
  ASSERT_TRUE(s.TerminalID.has_value());
  EXPECT_EQ(s.TerminalID->String(), "AB123456789012");

  const std::string dump = s.Dump("");
  EXPECT_NE(dump.find("SEMIENCRYPTED_RECEIPT_INFO: "), std::string::npos) << dump;
  // In "0040.001f" the offset and the length are hexadecimal: the open info starts at byte 64 of
  // the answer and is 31 bytes long.
  for (const char* want : {"- TransactionTime: 2024-01-31 12:05:09 +0000 UTC\n", "- ReceiptSeq: 42\n", "- Count: 3\n",
                           "- Number: 7\n", "- Type: 1\n", "- Version: 0321\n", "- TerminalID: AB123456789012\n",
                           "0040.001f: ", "- OpenInfo: \n"}) {
    EXPECT_NE(dump.find(want), std::string::npos) << want << "\n" << dump;
  }
  // The record text of failure reports.
  EXPECT_EQ(s.RecordText(), format::Sprintf("&{%v %v 2024-01-31 12:05:09 +0000 UTC 42 3 7 1 801 AB123456789012}",
                                            s.EncryptedInfo, a.Open()));
}

TEST(Decoder0300, FieldFailures) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table can't capture anything.
    void (*spoil)(Answer&);
    std::string reason;
    std::string context;
  };
  // Each lambda spoils one field of a good answer. The time bytes print as 20 24 01 31 00 12 05
  // 09, so index 4 is the byte between the day and the hour. The letter 'a' is 0x61, hence the id
  // 61 42 12...: a lower-case letter is refused where the good id has 'A'.
  const Case cases[] = {
      {"time marker", [](Answer& a) { a.Time[4] = 0x00; }, "not a bcd time 2024013100120509",
       "failed to read transaction time value"},
      {"version", [](Answer& a) { a.Version = {0x04, 0x00}; }, "unrecognized applet version 0400", ""},
      {"terminal id", [](Answer& a) { a.TerminalID[0] = 'a'; }, "bad terminal id value 6142123456789012",
       "failed to read terminal id value"},
  };
  for (const Case& c : cases) {
    Answer a;
    c.spoil(a);
    auto h = DecodeFullReceiptHeaderOnly(Built(a, 191));
    ASSERT_FALSE(h.has_value()) << c.name;
    EXPECT_EQ(h.error().Text(), c.reason) << c.name;
    // The version case gives no context, so only its reason text is compared.
    if (!c.context.empty()) {
      EXPECT_EQ(Messages(h.error()).back(), c.context) << c.name;
    }
  }
  // Bad digits in the packed numbers of the open part.
  struct Digit {
    std::size_t offset;
    const char* context;
  };
  // Offsets count from the start of the answer. The open part begins at 64; 8 time bytes lead to
  // the seq at 72, 8 seq bytes to the count at 80, and 2 count bytes to the number at 82.
  for (const Digit d : {Digit{72, "failed to read receipt seq value"}, Digit{80, "failed to read receipt count value"},
                        Digit{82, "failed to read receipt number value"}}) {
    Bytes b = Built(Answer{}, 191);
    // The field's first byte stays good and the second gets the high half A, which is no decimal
    // digit. The reported index counts within the field: byte 73 of the answer is "at 1" of the
    // seq.
    b[d.offset + 1] = 0xA0;
    auto h = DecodeFullReceiptHeaderOnly(b);
    ASSERT_FALSE(h.has_value()) << d.context;
    EXPECT_EQ(h.error().Text(), "not a bcd digit at 1: a0");
    EXPECT_EQ(Messages(h.error()).back(), d.context);
  }
}

// The size is a lower bound here: 190 bytes fail, 191 are enough and longer data passes, unlike
// the exact sizes of NewRegisterReceiptResponse.
TEST(Decoder0300, FullReceiptHeader) {
  auto short_header = DecodeFullReceiptHeaderOnly(Bytes(190));
  ASSERT_FALSE(short_header.has_value());
  EXPECT_EQ(short_header.error().Text(), "bad encrypted full receipt data size 190, it shouldn't be less 191");

  const Answer a;
  Bytes b = Built(a, 191);
  // Kept before the resize, so that its end still marks the end of the enciphered key, bytes
  // 159..190.
  const Bytes answer = b;
  b.resize(400, 0xFF);  // the enciphered body follows; it is not touched
  auto h = DecodeFullReceiptHeaderOnly(b);
  ASSERT_TRUE(h.has_value()) << errors::Detailed(h.error());
  EXPECT_EQ(h->Response.EncryptedCipherKey, Bytes(answer.begin() + 159, answer.end()));
  // The 400 bytes also reach over the places of the clear key and the fiscal sign. An empty key
  // shows that the bytes after the first 191 aren't read as parts of the answer.
  EXPECT_TRUE(h->Response.CipherKey.empty());
  EXPECT_EQ(h->Info.OpenInfo, a.Open());
  EXPECT_EQ(h->Info.Version, 0x0321);
}

TEST(Decoder0300, DecryptedInfo) {
  // 0x00 is the sale; 0x7F and also 0x01, which is neither of the two values in the dump's legend,
  // read as not a sale.
  for (auto [sale_byte, sale] : {std::pair{0x00, true}, std::pair{0x7F, false}, std::pair{0x01, false}}) {
    Answer a;
    a.SaleByte = static_cast<std::uint8_t>(sale_byte);
    auto s = NewSemiEncryptedReceiptInfo(NewRegisterReceiptResponse(Built(a, 191)).value()).value();
    const Bytes plain = a.Plain();
    auto d = NewDecryptedReceiptInfo(plain, s);
    ASSERT_TRUE(d.has_value()) << errors::Detailed(d.error());
    EXPECT_EQ(d->Sale, sale) << sale_byte;
    EXPECT_EQ(d->ReceiptHash, a.ReceiptHash);
    EXPECT_EQ(d->Padding, a.Padding);
    // The total block is the three amounts, plain bytes 46..63, followed by the time of the open
    // part: 18 + 8 = 26 bytes. The order matters to the comparison.
    Bytes total(plain.begin() + 46, plain.end());
    total.insert(total.end(), a.Time.begin(), a.Time.end());
    EXPECT_EQ(d->TotalBlock, total);
    EXPECT_EQ(d->TotalBlock.size(), kTotalBlockSize);
    EXPECT_EQ(d->ReceivedCash.ToLong(), 100u);
    EXPECT_EQ(d->ReceivedCard.ToLong(), 250u);
    EXPECT_EQ(d->TotalVAT.ToLong(), 12u);

    const std::string dump = d->Dump("");
    // The Sale line is a legend of the two byte values, so the same text is expected for all three
    // sale bytes.
    for (const char* want : {"- ReceiptHash: \n", "- Padding: \n", "- Sale: Sale = 0x00, Refund = 0x7f\n",
                             "- ReceivedCash: 100\n", "- ReceivedCard: 250\n", "- TotalVAT: 12\n"}) {
      EXPECT_NE(dump.find(want), std::string::npos) << want << "\n" << dump;
    }
    const std::string text = format::Sprintf(
        "ReceiptHash: %x\nReceivedCash: 100\nReceivedCard: 250\nSale: %v\nTotalVAT: 12\n", a.ReceiptHash, sale);
    EXPECT_EQ(d->String(), text);
    EXPECT_EQ(format::Sprintf("%v", *d), text);
    EXPECT_EQ(format::Sprintf("%s", *d), text);
    // %q quotes the short text and an unsupported verb prints nothing. A plus or # flag appends
    // the dump, and a width then sets the dump's indent: 3 gives a prefix of three blanks and
    // doesn't pad the text itself.
    EXPECT_EQ(format::Sprintf("%q", *d), format::Quote(text));
    EXPECT_EQ(format::Sprintf("%d", *d), "");
    EXPECT_EQ(format::Sprintf("%+v", *d), text + d->Dump(""));
    EXPECT_EQ(format::Sprintf("%#3s", *d), text + d->Dump("   "));
  }

  auto s = NewSemiEncryptedReceiptInfo(NewRegisterReceiptResponse(Built(Answer{}, 191)).value()).value();
  auto bad_size = NewDecryptedReceiptInfo(Bytes(63), s);
  ASSERT_FALSE(bad_size.has_value());
  EXPECT_EQ(bad_size.error().Text(), "bad decrypted receipt info data size 63, it should be 64");

  // Offsets in the plain info: hash 32 + pad 13 + sale byte 1 = 46 for the cash, then 6 bytes for
  // each amount, so 52 and 58, ending at 64.
  for (auto [offset, context] : {std::pair{46, "failed to read received cash value"},
                                 std::pair{52, "failed to read received card value"},
                                 std::pair{58, "failed to read total vat value"}}) {
    Bytes plain = Answer{}.Plain();
    // The high half 0 is a valid digit and the low half F is not, so this covers the other half of
    // a byte than the 0xA0 case of the open part.
    plain[static_cast<std::size_t>(offset)] = 0x0F;
    auto d = NewDecryptedReceiptInfo(plain, s);
    ASSERT_FALSE(d.has_value()) << context;
    EXPECT_EQ(d.error().Text(), "not a bcd digit at 0: 0f");
    EXPECT_EQ(Messages(d.error()).back(), context);
  }
  // An info that never decoded has no open bytes to end the total block with.
  auto no_open = NewDecryptedReceiptInfo(Answer{}.Plain(), SemiEncryptedReceiptInfo{});
  ASSERT_FALSE(no_open.has_value());
  EXPECT_EQ(no_open.error().Text(), "bad open receipt info data size 0, it should be 31");
}

TEST(Decoder0300, AnswerDumpAndTextHideTheClearKey) {
  Answer a;
  // A repeated byte leaves a trace that is easy to search for: "a7a7" in a hexadecimal dump and
  // "167 167" in a decimal list.
  a.CipherKey = Bytes(32, 0xA7);
  const Bytes b = Built(a, 229);
  auto r = NewRegisterReceiptResponse(b).value();
  ASSERT_EQ(r.CipherKey, a.CipherKey);

  const std::string dump = r.Dump("  ");
  EXPECT_EQ(dump.find("a7a7"), std::string::npos) << dump;
  // The fiscal sign keeps its true offset after the redacted key: 0xdf = 223 = 191 + 32, with
  // length 6.
  for (const char* want : {"REGISTER_RECEIPT_RESPONSE: ", "- EncryptedHash: \n", "- EncryptedPad: \n",
                           "- SemiEncryptedReceiptInfo: \n", "- Signature: \n", "- EncryptedCipherKey: \n",
                           "- CipherKey: (redacted)\n", "- FiscalSign: deadbeef0102\n", "00df.0006: "}) {
    EXPECT_NE(dump.find(want), std::string::npos) << want << "\n" << dump;
  }
  const std::string text = r.RecordText();
  EXPECT_EQ(text.find("167 167"), std::string::npos) << text;
  // Six values for seven fields: a clear key that is present is left out of the text altogether.
  // In the 191-byte case below, key and sign are both empty and the text ends with two empty
  // lists.
  EXPECT_EQ(text, format::Sprintf("&{%v %v %v %v %v %v}", r.EncryptedHash, r.EncrypterPad, r.SemiEncryptedReceiptInfo,
                                  r.Signature, r.EncryptedCipherKey, r.FiscalSign));

  auto r191 = NewRegisterReceiptResponse(Bytes(b.begin(), b.begin() + 191)).value();
  EXPECT_EQ(r191.RecordText(), format::Sprintf("&{%v %v %v %v %v [] []}", r191.EncryptedHash, r191.EncrypterPad,
                                               r191.SemiEncryptedReceiptInfo, r191.Signature, r191.EncryptedCipherKey));
  // A response that was never decoded dumps to nothing, not even its heading.
  EXPECT_EQ(RegisterReceiptResponse{}.Dump(""), "");
}

// Raw bytes shown in a report: the clear key's place (191..222) zeroed as far as the bytes reach,
// everything else as it is.
TEST(Decoder0300, WithoutClearKeyZeroesTheKeyPlaceOnly) {
  // The sizes surround the key's place: 191 ends just before it, 192 and 200 cut it short, 222
  // lacks its last byte, 223 ends with it and 300 runs past the longest answer. The call must
  // accept sizes that are no valid answer.
  for (std::size_t n : {0, 1, 159, 191, 192, 200, 222, 223, 229, 300}) {
    SCOPED_TRACE(n);
    Bytes b(n);
    // The pattern runs from 1 to 251 and never gives 0, so a zero in the result can only come from
    // the blanking.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i % 251 + 1);
    const Bytes got = WithoutClearKey(b);
    ASSERT_EQ(got.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(got[i], i >= 191 && i < 223 ? 0 : b[i]) << i;
    }
  }
}

}  // namespace
}  // namespace orvane::common::lib::decoder::decoder0300
