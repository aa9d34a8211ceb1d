/*
 * Tests the receipt file from TLV bytes to decoded info. The fixture builds a known 140-byte info,
 * has a test drive pad, encrypt and sign it, wraps the parts in an A5 container and reads them
 * back with UnmarshalTLV; the tests then call DecryptVerify with the drive's AES key and verifier.
 * They cover the good path, which bytes the signature protects, each kind of failure, and that the
 * receipt's cipher key stays out of texts, logs and errors.
 */
#include "orvane/common/lib/shortreceipt/shortreceipt0400/short_receipt_file.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "orvane/common/lib/bcd/bcd.h"
#include "orvane/common/lib/bcd/packed_time.h"
#include "orvane/common/lib/codec/hex.h"
#include "orvane/common/lib/receipt/drivefile/signer_test.h"
#include "orvane/common/lib/tlv/tlv.h"
#include "orvane/common/lib/testenv/zone.h"

namespace orvane::common::lib::shortreceipt::shortreceipt0400 {
namespace {

namespace dt = ::orvane::common::lib::receipt::drivefile::testing;
namespace bcd = ::orvane::common::lib::bcd;
using dt::Bytes;

Bytes H(std::string_view s) { return *codec::DecodeHex(s); }

// Holds the drive, the known time and key, and the last container read. The zone is pinned to UTC
// so that the printed time does not depend on the machine.
class ShortReceipt0400 : public ::testing::Test {
 protected:
  void SetUp() override {
    using namespace std::chrono;
    time_ = sys_days{2024y / 5 / 13} + 15h + 31min + 1s;
    // The key is the run C0, C1 up to DF, which no other field of the info contains, so a search
    // for its hex finds only a leak.
    for (std::size_t i = 0; i < 32; ++i) key_[i] = static_cast<std::uint8_t>(0xC0 + i);
  }

  // The 140-byte info of a receipt of 300 items, number 10.
  Bytes Info() const {
    // The fields are appended in layout order without offsets, so each must have its exact width;
    // this is ItemsHash, bytes 0 to 31.
    Bytes b(32, 0x11);
    // Cash, card and VAT take 8 bytes each and bring the length to 56, where the packed time
    // starts.
    for (std::uint64_t v : {150000ULL, 50000ULL, 10714ULL}) {
      const bcd::BCD8 n = bcd::NewBCD8fromLong(v);
      b.insert(b.end(), n.begin(), n.end());
    }
    const bcd::PackedTime t = bcd::PackTime(time_);
    b.insert(b.end(), t.begin(), t.end());
    // Type 2, operation 1, then the item count big-endian: 0x012C is 300.
    b.insert(b.end(), {0x02, 0x01, 0x01, 0x2C});
    // Extra starts with 04 and 11; 0x11 is 17, the number of characters appended next. These 19
    // bytes are then zero-filled to 32.
    Bytes extra = H("0411");
    for (char c : std::string("05853401350819190")) extra.push_back(static_cast<std::uint8_t>(c));
    extra.resize(32, 0);
    b.insert(b.end(), extra.begin(), extra.end());
    // ReceiptSeq is 10: the packed digits run from the least significant, so 01 reads as 0 units
    // and 1 ten.
    b.insert(b.end(), {0x01, 0, 0, 0, 0, 0, 0, 0});
    b.insert(b.end(), key_.begin(), key_.end());
    return b;
  }

  // The A5 container of a file and the record read back from it.
  ShortReceiptFile Read(const dt::TestDrive::File& f, tlv::UTags* unknown = nullptr) {
    tlv::Builder b;
    // The terminal id is two ASCII letters, 41 42, and twelve packed digits. The sequence byte 10
    // has its units digit first, so it means 1.
    b.Open(0xA5).Add(0x01, H("4142123456789012")).Add(0x02, H("10")).Add(0x03, f.Signature).Add(0x04, f.Encrypted);
    b.Add(0x05, H("02")).Add(0x06, H("0007")).Close();
    raw_ = *std::move(b).Finish();
    tvs_ = *tlv::Decode(raw_);
    tlv::UTags local;
    // Callers that do not care about unknown tags get a local list that is dropped on return.
    auto r = UnmarshalTLV(tvs_[0].TVs, tvs_[0].Tag, unknown ? *unknown : local);
    EXPECT_TRUE(r.has_value());
    return r ? *r : ShortReceiptFile{};
  }

  std::string KeyHex() const { return dt::Hex(key_); }

  dt::TestDrive drive_;
  std::chrono::sys_seconds time_;
  std::array<std::uint8_t, 32> key_{};
  Bytes raw_;
  tlv::TVS tvs_;
  ::orvane::common::lib::testenv::PinnedZone zone_{"UTC0"};
};

// The good path: each field of the decoded info must equal what Info() wrote, and neither text
// form may reveal the cipher key.
TEST_F(ShortReceipt0400, DecryptsVerifiesAndDecodes) {
  const Bytes info = Info();
  ASSERT_EQ(info.size(), kShortReceiptInfoSize);
  const auto f = drive_.Make(info, kShortReceiptPadding);
  // 4 + 140 = 144 is already a multiple of 16, so nothing is added at the end.
  ASSERT_EQ(f.Encrypted.size(), 144u);
  const ShortReceiptFile file = Read(f);
  EXPECT_EQ(file.TerminalID->String(), "AB123456789012");
  // This number is the container's own field. The signed info carries 10, checked below;
  // DecryptVerify does not compare the two.
  EXPECT_EQ(file.ReceiptSeq, 1u);
  EXPECT_EQ(file.Type, 2);
  EXPECT_EQ(file.Index, std::optional<std::int16_t>(7));
  // UnmarshalTLV leaves the raw bytes empty; whoever read the file has to fill them in.
  EXPECT_TRUE(file.File.empty());

  auto got = file.DecryptVerify(drive_.AesKey(), drive_.Verifier());
  ASSERT_TRUE(got.has_value()) << errors::Detailed(got.error());
  const ShortReceiptInfo& i = *got;
  EXPECT_EQ(i.ItemsHash, (std::array<std::uint8_t, 32>{0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                                        0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                                        0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11}));
  EXPECT_EQ(i.ReceivedCash, 150000u);
  EXPECT_EQ(i.ReceivedCard, 50000u);
  EXPECT_EQ(i.TotalVAT, 10714u);
  EXPECT_EQ(i.Time, time_);
  EXPECT_EQ(i.Type, 2);
  EXPECT_EQ(i.Operation, 1);
  EXPECT_EQ(i.ItemsCount, 300);
  EXPECT_EQ(i.Extra[0], 0x04);
  EXPECT_EQ(i.Extra[1], 0x11);
  EXPECT_EQ(i.ReceiptSeq, 10u);
  EXPECT_EQ(i.CipherKey, key_);

  // The text leaves the cipher key out.
  const std::string text = i.String();
  // The name is padded to 20 columns, 9 letters and 11 spaces, and 32 bytes of 0x11 print as 64
  // ones.
  EXPECT_TRUE(text.starts_with("ItemsHash" + std::string(11, ' ') + ":" + std::string(64, '1') + "\n")) << text;
  EXPECT_NE(text.find("Time                :2024-05-13 15:31:01 +0000 UTC\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ItemsCount          :300\n"), std::string::npos);
  EXPECT_NE(text.find("ReceiptSeq          :10\n"), std::string::npos);
  EXPECT_EQ(text.find("CipherKey"), std::string::npos);
  EXPECT_EQ(text.find(KeyHex()), std::string::npos);
  // So does the dump: its bytes show zeros there, described as redacted.
  const std::string dump = i.Dump("  ");
  EXPECT_NE(dump.find("SHORT_RECEIPT_INFO: "), std::string::npos) << dump;
  EXPECT_NE(dump.find("- ItemsCount: 300"), std::string::npos) << dump;
  EXPECT_NE(dump.find("- CipherKey: (redacted)"), std::string::npos) << dump;
  // Looking for just the first 8 key bytes also catches a partly shown key.
  EXPECT_EQ(dump.find(KeyHex().substr(0, 16)), std::string::npos) << dump;
}

// Pins down what the signature covers: everything after the first 4 plaintext bytes, including
// bytes beyond the info, but not the padding itself.
TEST_F(ShortReceipt0400, SignedPartAndPadding) {
  const Bytes info = Info();
  auto f = drive_.Make(info, kShortReceiptPadding);

  // Other padding bytes: still valid, same info.
  Bytes plain = f.Plain;
  // The first and last padding bytes change and the old signature is kept, so the check must start
  // exactly at byte 4.
  plain[0] ^= 0xFF;
  plain[3] ^= 0x55;
  auto g = f;
  g.Encrypted = dt::AesEcbEncrypt(drive_.AesKey(), plain);
  auto a = Read(g).DecryptVerify(drive_.AesKey(), drive_.Verifier());
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->ReceiptSeq, 10u);

  // 160 bytes: the message is plaintext bytes 4..159, the info its first 140.
  Bytes longer = info;
  // 156 + 4 = 160 is ten whole blocks. The 16 extra bytes are signed too, but the decoder ignores
  // them.
  longer.resize(156, 0xEE);
  auto l = drive_.Make(longer, kShortReceiptPadding);
  ASSERT_EQ(l.Encrypted.size(), 160u);
  auto b = Read(l).DecryptVerify(drive_.AesKey(), drive_.Verifier());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->ItemsCount, 300);

  // A signature over all 144 bytes is not valid.
  auto whole = f;
  // The drive signs the padding along with the info here, while the verifier hashes only what
  // follows it.
  whole.Signature = drive_.Sign(f.Plain);
  auto c = Read(whole).DecryptVerify(drive_.AesKey(), drive_.Verifier());
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().Text().ends_with(" is not valid"));
}

TEST_F(ShortReceipt0400, EveryChangedByteFails) {
  const auto f = drive_.Make(Info(), kShortReceiptPadding);
  const ShortReceiptFile good = Read(f);
  dt::LogCapture quiet(2);  // the lines about unreadable infos
  // A changed byte garbles its whole 16-byte block on decryption. Even bytes 0 to 3 are therefore
  // caught, since their block also holds the first 12 signed bytes.
  for (std::size_t i = 0; i < good.EncryptedData.size(); ++i) {
    ShortReceiptFile bad = good;
    bad.EncryptedData[i] ^= 0x01;
    EXPECT_FALSE(bad.DecryptVerify(drive_.AesKey(), drive_.Verifier()).has_value()) << "encrypted byte " << i;
  }
  for (std::size_t i = 0; i < good.Signature.size(); ++i) {
    ShortReceiptFile bad = good;
    // Either a verifier error or a false verdict will do; the test only requires that no info
    // comes back.
    bad.Signature[i] ^= 0x80;
    EXPECT_FALSE(bad.DecryptVerify(drive_.AesKey(), drive_.Verifier()).has_value()) << "signature byte " << i;
  }
  Bytes other_key = drive_.AesKey();
  // A wrong AES key of the right length is no error in itself: it yields a garbled plaintext,
  // which the signature check then refuses.
  other_key[0] ^= 1;
  EXPECT_FALSE(good.DecryptVerify(other_key, drive_.Verifier()).has_value());
}

// A false verdict is the path that prints most, so the log, standard output and both error texts
// are searched for the receipt's cipher key and the AES key.
TEST_F(ShortReceipt0400, FalseVerdictNeverShowsTheKey) {
  auto f = drive_.Make(Info(), kShortReceiptPadding);
  f.Signature = drive_.Sign(f.Plain);  // signed over the wrong bytes
  const ShortReceiptFile file = Read(f);
  const std::string aes_hex = dt::Hex(drive_.AesKey());

  // Level 6 lets the trace lines through; the capture at level 4 further down does not.
  dt::LogCapture log(6);
  ::testing::internal::CaptureStdout();
  auto r = file.DecryptVerify(drive_.AesKey(), drive_.Verifier());
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.has_value());

  Bytes shown = f.Plain;
  // The key sits at 4 + 108 = 112 and runs to the end, byte 143; what is shown has zeros there.
  std::fill(shown.begin() + 4 + 108, shown.end(), 0);
  EXPECT_EQ(r.error().Text(), "signature " + dt::Hex(f.Signature) + " of message " + dt::Hex(shown) + " is not valid");

  const auto lines = log.Lines();
  // Only the three trace lines are logged, because the info itself goes to standard output.
  ASSERT_EQ(lines.size(), 3u) << log.Text();
  EXPECT_NE(lines[0].find("encryptedData: " + dt::Hex(f.Encrypted)), std::string::npos);
  EXPECT_NE(lines[1].find("signature: " + dt::Hex(f.Signature)), std::string::npos);
  EXPECT_NE(lines[2].find("decrypted: " + dt::Hex(shown)), std::string::npos);
  // The info was printed (trace level) without the key.
  EXPECT_TRUE(out.starts_with("ItemsHash")) << out;
  for (const std::string& where : {log.Text(), out, r.error().Text(), errors::Detailed(r.error())}) {
    EXPECT_EQ(where.find(KeyHex()), std::string::npos);
    // Four key bytes, c0c1c2c3, are enough to count as a leak.
    EXPECT_EQ(where.find(KeyHex().substr(0, 8)), std::string::npos);
    EXPECT_EQ(where.find(aes_hex), std::string::npos);
  }

  // Below trace level: no lines, nothing printed.
  dt::LogCapture quiet(4);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(file.DecryptVerify(drive_.AesKey(), drive_.Verifier()).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(quiet.Text(), "");
}

// Decoding fails as well as the signature: the caller still gets the signature error, and the
// decoding error appears only in the log.
TEST_F(ShortReceipt0400, UnreadableInfoUnderAFalseVerdict) {
  Bytes info = Info();
  // Byte 32 is the first of ReceivedCash, and the nibble A is above 9.
  info[32] = 0xAA;  // not a packed digit
  auto f = drive_.Make(info, kShortReceiptPadding);
  f.Signature = drive_.Sign(f.Plain);
  dt::LogCapture log(2);
  auto r = Read(f).DecryptVerify(drive_.AesKey(), drive_.Verifier());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().ends_with(" is not valid"));
  const auto lines = log.Lines();
  // At level 2 the error line passes and the three trace lines do not.
  ASSERT_EQ(lines.size(), 1u) << log.Text();
  // The 1 after the terminal id is the container's ReceiptSeq, available even though the info
  // could not be decoded.
  EXPECT_NE(lines[0].find("AB123456789012-1 - error when creating info from decrypted data: "), std::string::npos)
      << lines[0];

  // With a valid signature the decoder's error comes back unchanged.
  auto v = drive_.Make(info, kShortReceiptPadding);
  auto e = Read(v).DecryptVerify(drive_.AesKey(), drive_.Verifier());
  ASSERT_FALSE(e.has_value());
  // The position 0 counts within the 8-byte field, not from the start of the info.
  EXPECT_EQ(e.error().Text(), "not a bcd digit at 0: aa");
}

TEST_F(ShortReceipt0400, Failures) {
  const auto f = drive_.Make(Info(), kShortReceiptPadding);
  ShortReceiptFile file = Read(f);

  // A verifier error: the signature's length.
  ShortReceiptFile short_sig = file;
  // A length of 63 instead of 64 makes the verifier return an error rather than a false verdict.
  short_sig.Signature.pop_back();
  auto a = short_sig.DecryptVerify(drive_.AesKey(), drive_.Verifier());
  ASSERT_FALSE(a.has_value());
  // The verifier's text stays the error's text; the wrapping message is added to its call log,
  // where the next lines look for it.
  EXPECT_EQ(a.error().Text(), "Invalid signature length");
  ASSERT_FALSE(a.error()->CallLog.empty());
  const std::string msg = a.error()->CallLog.back().Message;
  EXPECT_TRUE(msg.starts_with("failed to verify signature ")) << msg;
  EXPECT_TRUE(msg.ends_with(" with public key " + dt::Hex(drive_.Verifier().Raw()))) << msg;
  EXPECT_EQ(msg.find(KeyHex()), std::string::npos);

  // Encrypted data of a wrong length, and a key AES refuses.
  for (std::size_t n : {0u, 20u, 143u}) {
    ShortReceiptFile odd = file;
    odd.EncryptedData.resize(n);
    auto r = odd.DecryptVerify(drive_.AesKey(), drive_.Verifier());
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_TRUE(errors::Is(r.error(), ErrIllegalDataFormat)) << n;
  }
  // The encrypted data is intact here, so the refusal comes from the key's size alone.
  auto k = file.DecryptVerify(Bytes(15, 1), drive_.Verifier());
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(k.error().Text(), "invalid aes key size 15");

  // The info decoder alone: too short.
  EXPECT_FALSE(NewShortReceiptInfo(Bytes(139)).has_value());
  const Bytes info = Info();
  // 100 bytes end just where ReceiptSeq starts; 120 bytes hold ReceiptSeq but only 12 of the key's
  // 32 bytes.
  EXPECT_EQ(NewShortReceiptInfo(std::span(info).first(100)).error().Text(), "EOF");
  EXPECT_EQ(NewShortReceiptInfo(std::span(info).first(120)).error().Text(), "EOF");
}

// Covers which records UnmarshalTLV accepts, how it reports unknown tags, and that the reader's
// errors are not replaced by its own.
TEST_F(ShortReceipt0400, Unmarshal) {
  struct Case {
    const char* name;
    Bytes content;
    bool ok;
    // The expected unknown paths as text, container tag first; empty when there are none.
    std::string unknown;
  };
  const Bytes sig(64, 1);
  const Bytes enc(16, 2);
  const auto elem = [](std::uint8_t tag, const Bytes& v) { return tlv::MustEncode(tag, v); };
  const auto cat = [](std::initializer_list<Bytes> l) {
    Bytes o;
    for (const auto& b : l) o.insert(o.end(), b.begin(), b.end());
    return o;
  };
  const Bytes tid = elem(0x01, H("4142123456789012"));
  const Case cases[] = {
      {"complete", cat({tid, elem(0x03, sig), elem(0x04, enc)}), true, ""},
      {"unknown tag listed", cat({tid, elem(0x03, sig), elem(0x04, enc), elem(0x07, {})}), true, "a5.07"},
      {"no terminal id", cat({elem(0x03, sig), elem(0x04, enc)}), false, ""},
      {"empty encrypted data", cat({tid, elem(0x03, sig), elem(0x04, {})}), false, ""},
      {"no signature", cat({tid, elem(0x04, enc)}), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes raw = tlv::MustEncode(0xA5, c.content);
    auto tvs = tlv::Decode(raw);
    tlv::UTags unknown;
    auto r = UnmarshalTLV((*tvs)[0].TVs, 0xA5, unknown);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().Text(), "illegal data format");
      // An empty call log shows that the error is returned bare, with no message wrapped around
      // it.
      EXPECT_TRUE(r.error()->CallLog.empty());
    }
    EXPECT_EQ(unknown.String(), c.unknown);
  }
  // The service's way to wrap a record it decoded with the bytes it read.
  const Bytes raw_file = tlv::MustEncode(0xA5, cases[0].content);
  auto top = tlv::Decode(raw_file);
  ::orvane::common::lib::applet::applet0400::receipt_file::ReceiptFile rec;
  tlv::UTags none;
  ASSERT_TRUE(::orvane::common::lib::applet::applet0400::receipt_file::UnmarshalTLV((*top)[0].TVs, 0xA5, none, rec));
  // Aggregate initialization takes the base record first and File second; a constructor declared
  // in ShortReceiptFile would break this form.
  const ShortReceiptFile wrapped{rec, raw_file};
  EXPECT_EQ(wrapped.File, raw_file);
  EXPECT_EQ(wrapped.Signature, sig);

  // The reader's own errors pass through.
  const Bytes raw = tlv::MustEncode(0xA5, cat({tid, elem(0x03, Bytes(63, 1))}));
  auto tvs = tlv::Decode(raw);
  tlv::UTags unknown;
  auto r = UnmarshalTLV((*tvs)[0].TVs, 0xA5, unknown);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "bad signature value length 0101010101010101");
}

}  // namespace
}  // namespace orvane::common::lib::shortreceipt::shortreceipt0400
