/*
 * Checks receipt info parsing from sealed record to decoded totals, against records built by an
 * emulated drive with known contents. The tests build records from a dtest::Answer through Record,
 * then open them with the drive's own key and verifier, or spoil one input and expect an exact
 * error. Header damage is written straight onto the sealed bytes, because building a decrypter
 * parses the open fields without checking the signature. Changes to enciphered fields go into the
 * answer before sealing, so the signature still matches. Log lines and standard output are
 * captured where trace behaviour is under test.
 */
#include "orvane/common/lib/applet/applet0300/receipt_info.h"

#include <gtest/gtest.h>

#include <functional>

#include "orvane/common/lib/decoder/decoder0300/answer_builder_test.h"
#include "orvane/common/lib/logger/logtest/lines.h"

namespace orvane::common::lib::applet::applet0300 {
namespace {

namespace dtest = ::orvane::common::lib::decoder::decoder0300::testing;
namespace logger = ::orvane::common::lib::logger;
using dtest::Bytes;

// A verifier whose check cannot be made.
class FailingVerifier : public SignatureVerifier {
 public:
  // These two bytes stand as the public key in the wrapped error, which is why the test below
  // expects a context ending in "abcd".
  std::vector<std::uint8_t> Raw() const override { return {0xab, 0xcd}; }
  // Returns an error rather than false: a false verdict takes the "is not valid" path, while an
  // error must come back wrapped with context.
  errors::Result<bool> VerifyMessage(std::span<const std::uint8_t>, std::span<const std::uint8_t>) const override {
    return errors::Errorf("curve is broken");
  }
};

// A receipt info record sealed by the emulator's test drive key.
Bytes Record(dtest::OlderDrive& drive, const dtest::Answer& a) {
  return dtest::BuildRegisterAnswer(drive, a, kRecordSize);
}

// Matches the open fields of a default dtest::Answer, so a changed default there breaks these
// expectations. Labels are padded to 20 columns before the colon; Version is four hex digits, the
// numbers are decimal without leading zeros.
const std::string kHeaderText =
    "TerminalID          :AB123456789012\n"
    "Version             :0321\n"
    "Type                :1\n"
    "Number              :7\n"
    "Count               :3\n"
    "ReceiptSeq          :42\n"
    "TransactionTime     :2024-01-31 12:05:09\n";

// The two sides come from separate parses: `h` from the record before deciphering, `i` from the
// signed message afterwards. Both read the open bytes 64..94, so any difference means that an
// offset has shifted in one of the views.
void ExpectSameHeader(const ReceiptInfoHeader& h, const ReceiptInfo& i) {
  EXPECT_EQ(h.TerminalID(), i.TerminalID());
  EXPECT_EQ(h.Version(), i.Version());
  EXPECT_EQ(h.Type(), i.Type());
  EXPECT_EQ(h.Number(), i.Number());
  EXPECT_EQ(h.Count(), i.Count());
  EXPECT_EQ(h.ReceiptSeq(), i.ReceiptSeq());
  EXPECT_EQ(h.TransactionTime(), i.TransactionTime());
}

TEST(Applet0300ReceiptInfo, BuiltRecordDecryptsAndVerifies) {
  dtest::OlderDrive drive(0);
  const dtest::Answer a;
  // The record is a temporary that dies at the end of this statement; the decrypter stays usable
  // because it holds its own copy.
  auto dec = NewReceiptInfoDecrypter(Record(drive, a));
  ASSERT_TRUE(dec.has_value()) << errors::Detailed(dec.error());
  EXPECT_EQ(dec->ReceiptInfoHeader().String(), kHeaderText);
  EXPECT_TRUE(dec->GetDataHash().empty());
  // With no hash yet, "%x" of an empty span prints nothing, so the DataHash line ends right after
  // its colon.
  EXPECT_EQ(dec->String(), kHeaderText + format::Sprintf("%-20s:%x\n", "Signature", dec->GetSignature()) +
                               "DataHash            :\n");

  auto info = dec->DecryptVerify(drive.AesKey(), drive.Verifier());
  ASSERT_TRUE(info.has_value()) << errors::Detailed(info.error());
  ExpectSameHeader(dec->ReceiptInfoHeader(), *info);
  EXPECT_EQ(info->TerminalID().String(), "AB123456789012");
  EXPECT_EQ(info->TotalCash().ToLong(), 100u);
  EXPECT_EQ(info->TotalCard().ToLong(), 250u);
  EXPECT_EQ(info->TotalVAT().ToLong(), 12u);
  EXPECT_TRUE(info->Sale());
  EXPECT_EQ(info->String(), kHeaderText +
                                "TotalVAT            :12\nTotalCard           :250\nTotalCash           :100\n"
                                "Sale                :true\n");
  // The hash is the first 32 deciphered bytes, ahead of the info, so it is reached through the
  // decrypter and not through `info`.
  EXPECT_EQ(Bytes(dec->GetDataHash().begin(), dec->GetDataHash().end()), a.ReceiptHash);
  // The default hash is 32 bytes of 11, which print as 64 ones.
  EXPECT_NE(dec->String().find("DataHash            :" + std::string(64, '1') + "\n"), std::string::npos);
  EXPECT_NE(info->Dump("").find("Sale(00) / Refund(7f): SALE"), std::string::npos) << info->Dump("");

  // A refund; the 13 bytes after the hash count only through the signature.
  dtest::Answer refund;
  refund.SaleByte = 0x7F;
  refund.Padding.assign(refund.Padding.size(), 0x42);
  auto rdec = NewReceiptInfoDecrypter(Record(drive, refund));
  ASSERT_TRUE(rdec.has_value());
  auto rinfo = rdec->DecryptVerify(drive.AesKey(), drive.Verifier());
  ASSERT_TRUE(rinfo.has_value()) << errors::Detailed(rinfo.error());
  EXPECT_FALSE(rinfo->Sale());
  EXPECT_NE(rinfo->Dump("").find("Sale(00) / Refund(7f): REFUND"), std::string::npos);
}

TEST(Applet0300ReceiptInfo, WrongKeySignatureOrVerifier) {
  // Info level keeps the trace diagnostics of the wrong key below out of the test's output.
  logger::logtest::Lines quiet(logger::InfoLevel);
  dtest::OlderDrive drive(0);
  auto dec = NewReceiptInfoDecrypter(Record(drive, dtest::Answer{}));
  ASSERT_TRUE(dec.has_value());

  // Sixteen bytes are a legal AES key, so deciphering goes ahead and yields other bytes; the
  // signature then fails over that message. A wrong key is thus reported as a bad signature, not
  // as a key error.
  auto wrong = dec->DecryptVerify(Bytes(16, 0x5a), drive.Verifier());
  ASSERT_FALSE(wrong.has_value());
  const std::string text = wrong.error().Text();
  EXPECT_EQ(text.rfind(format::Sprintf("signature %x of message ", dec->GetSignature()), 0), 0u) << text;
  EXPECT_TRUE(text.ends_with(" is not valid")) << text;
  EXPECT_TRUE(dec->GetDataHash().empty());

  // Fifteen bytes is no AES key size, so this stops before the verifier is asked.
  auto short_key = dec->DecryptVerify(Bytes(15, 1), drive.Verifier());
  ASSERT_FALSE(short_key.has_value());
  EXPECT_EQ(short_key.error().Text(), "invalid aes key size 15");

  auto failing = dec->DecryptVerify(drive.AesKey(), FailingVerifier());
  ASSERT_FALSE(failing.has_value());
  // Text() gives the innermost error unchanged; the signature, message and public key are found in
  // the last CallLog entry.
  EXPECT_EQ(failing.error().Text(), "curve is broken");
  ASSERT_FALSE(failing.error()->CallLog.empty());
  const std::string ctx = failing.error()->CallLog.back().Message;
  EXPECT_TRUE(ctx.starts_with(format::Sprintf("failed to verify signature %x of message ", dec->GetSignature())));
  EXPECT_TRUE(ctx.ends_with(" with public key abcd")) << ctx;

  // A valid signature over an info whose sale flag is neither 00 nor 7f.
  dtest::Answer bad_flag;
  bad_flag.SaleByte = 0x01;
  auto fdec = NewReceiptInfoDecrypter(Record(drive, bad_flag));
  // Building succeeds because the sale flag is info byte 0, still ciphertext at this point, and
  // the header parser does not read it.
  ASSERT_TRUE(fdec.has_value());
  auto finfo = fdec->DecryptVerify(drive.AesKey(), drive.Verifier());
  ASSERT_FALSE(finfo.has_value());
  EXPECT_EQ(finfo.error().Text(), "unsupported receipt type 1");
  // The signature was valid here, yet the hash stays empty: it is set only once the info has
  // decoded as well.
  EXPECT_TRUE(fdec->GetDataHash().empty());
}

TEST(Applet0300ReceiptInfo, HeaderChecks) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> edit;  // on the 159-byte record
    std::string want;                  // error text; empty for success
  };
  // Makes an edit that overwrites the record from `off` on. The inner lambda copies `off` and `v`,
  // since the parameters are gone when the edit runs. Nothing checks the range, so `off` plus the
  // length of `v` must stay within the record.
  auto set = [](std::size_t off, Bytes v) {
    return [off, v](Bytes& r) { std::copy(v.begin(), v.end(), r.begin() + static_cast<std::ptrdiff_t>(off)); };
  };
  // Offsets are record offsets, info offset + 45: Version 40 is at 85, Type 39 at 84, TerminalID
  // 42 at 87. The success cases also fill bytes 45..63 with ff or 9c, which would fail as packed
  // decimals if the header parser read them. "version before type" spoils both fields to pin which
  // error wins. In the nibble errors the position counts from the field's start: byte 79 is 7
  // bytes into ReceiptSeq at 72.
  const Case cases[] = {
      {"v0300 type 1, any ciphertext", [&](Bytes& r) { set(85, {0x03, 0x00})(r); set(45, Bytes(19, 0xff))(r); }, ""},
      {"v03ff type 2", [&](Bytes& r) { set(85, {0x03, 0xff})(r); set(84, {2})(r); set(45, Bytes(19, 0x9c))(r); }, ""},
      {"v0400", set(85, {0x04, 0x00}), "unsupported receip version 400"},
      {"type 0", set(84, {0}), "bad receipt info type 0, expected 2 or 1"},
      {"type 3", set(84, {3}), "bad receipt info type 3, expected 2 or 1"},
      {"version before type", [&](Bytes& r) { set(85, {0x05, 0x00})(r); set(84, {9})(r); },
       "unsupported receip version 500"},
      {"short", [](Bytes& r) { r.pop_back(); }, "bad receipt data size 158, it should be 159"},
      {"bad terminal id", set(87, {'a'}), "bad terminal id value 61421234567890" "12"},
      {"bad number nibble", set(82, {0x0a}), "not a bcd digit at 0: 0a"},
      {"bad count nibble", set(81, {0xf0}), "not a bcd digit at 1: f0"},
      {"bad receipt seq nibble", set(79, {0xb0}), "not a bcd digit at 7: b0"},
      {"impossible time", set(66, {0x13}), "illegal month 13"},
  };
  dtest::OlderDrive drive(0);
  const Bytes good = Record(drive, dtest::Answer{});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that one edit cannot leak into the next.
    Bytes r = good;
    c.edit(r);
    auto dec = NewReceiptInfoDecrypter(r);
    if (c.want.empty()) {
      ASSERT_TRUE(dec.has_value()) << errors::Detailed(dec.error());
      // Only the high byte decides support: 0300 and 03ff both give 3 here.
      EXPECT_EQ(dec->ReceiptInfoHeader().Version() >> 8, 3);
      continue;
    }
    ASSERT_FALSE(dec.has_value());
    EXPECT_EQ(dec.error().Text(), c.want);
  }

  // Number 21 00 reads 12, 00 00 reads 0.
  for (auto [bytes, want] : {std::pair{Bytes{0x21, 0x00}, "12"}, std::pair{Bytes{0x00, 0x00}, "0"}}) {
    Bytes r = good;
    set(82, bytes)(r);
    auto dec = NewReceiptInfoDecrypter(r);
    ASSERT_TRUE(dec.has_value());
    // The first byte holds the lowest two digits with the units in its high nibble: 21 is 2 units
    // and 1 ten, hence 12.
    EXPECT_EQ(dec->ReceiptInfoHeader().Number().String(), want);
  }
  // Called directly because the decrypter cannot reach this check: it hands over a 50-byte view of
  // a record whose size it has already tested.
  auto h = NewReceiptInfoHeader(Bytes(49));
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().Text(), "bad receipt size 49, it should be 50");
}

TEST(Applet0300ReceiptInfo, DumpsAndTraceOutput) {
  dtest::OlderDrive drive(0);
  const Bytes rec = Record(drive, dtest::Answer{});
  {
    // The inner scope destroys this capture before the trace level one below is created.
    logger::logtest::Lines lines(logger::InfoLevel);
    ::testing::internal::CaptureStdout();
    auto dec = NewReceiptInfoDecrypter(rec);
    // The header text goes to standard output at trace level only.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(dec.has_value());
    EXPECT_TRUE(lines.Get().empty());
    const std::string dump = dec->Dump("> ");
    // The last entry is the block of Type: info offset 39 is hex 0027, with a length of one byte.
    for (const char* want : {"RECEIPT_INFO: ", "RECEIPT_INFO_HEADER: ", " - Signature: \n",
                             " - ReceiptInfoHeader: \n", " - TerminalID: AB123456789012\n", " - Version: 0321\n",
                             " - Type: 01\n", " - Number: 7\n", " - Count: 3\n", " - ReceiptSeq: 42\n",
                             " - TransactionTime: 2024-01-31 12:05:09\n", "0027.0001: "}) {
      EXPECT_NE(dump.find(want), std::string::npos) << want << "\n" << dump;
    }
    // The order follows RecordDump, which adds the signature block before the header block, and
    // then Dump, which appends the header's own dump after the record's.
    EXPECT_LT(dump.find(" - Signature: "), dump.find(" - ReceiptInfoHeader: "));
    EXPECT_LT(dump.find(" - ReceiptInfoHeader: "), dump.find("RECEIPT_INFO_HEADER"));
    EXPECT_TRUE(dump.starts_with("> "));
  }
  logger::logtest::Lines lines(logger::TraceLevel);
  ::testing::internal::CaptureStdout();
  auto dec = NewReceiptInfoDecrypter(rec);
  // The printed text ends with one newline more than String() gives.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), kHeaderText + "\n");
  ASSERT_TRUE(dec.has_value());
  EXPECT_EQ(lines.Get("trace"), std::vector<std::string>{"ReceiptInfoHeader:"});

  // The diagnostics of a bad signature never show the key.
  ::testing::internal::CaptureStdout();
  auto wrong = dec->DecryptVerify(Bytes(16, 0x5a), drive.Verifier());
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(wrong.has_value());
  const auto all = lines.Get();
  // Five lines at least: the "ReceiptInfoHeader:" line left from building the decrypter at index
  // 0, then the four diagnostics of the bad signature.
  ASSERT_GE(all.size(), 5u);
  // Only the 64 enciphered bytes are logged under this label, not the open part.
  EXPECT_EQ(all[1], format::Sprintf("trace: encryptedInfo: %x", Bytes(rec.begin(), rec.begin() + 64)));
  EXPECT_EQ(all[2], format::Sprintf("trace: signature: %x", dec->GetSignature()));
  EXPECT_TRUE(all[3].starts_with("trace: decryptedInfo: "));
  EXPECT_TRUE(all[4].starts_with("trace: decryptedReceiptInfo: "));
  // Bytes deciphered with a wrong key may or may not happen to decode as an info. If they do not,
  // a sixth line tells the error and nothing is printed; if they do, the info's text is on
  // standard output. Either outcome is accepted.
  if (all.size() > 5) {
    EXPECT_TRUE(all[5].starts_with("error: AB1234567890120000000000000024 - error when creating info from "
                                   "decrypted data: "))
        << all[5];
    EXPECT_EQ(out, "");
  } else {
    EXPECT_NE(out.find("TotalVAT"), std::string::npos);
  }
  // The key is 16 bytes of 5a, so this is how it would look in hex.
  EXPECT_EQ(lines.Text().find("5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a"), std::string::npos);
}

}  // namespace
}  // namespace orvane::common::lib::applet::applet0300
