/*
 * Checks the Z-report file from its TLV container to the decoded totals, using a test drive that
 * encrypts and signs. Most tests take a plaintext from Info, have the drive make a file of it,
 * pass that through Read and call DecryptVerify with the same drive's key and verifier. Failures
 * are provoked by altering one part in between: padding, ciphertext, signature or info. The last
 * test needs no drive, since it checks only which fields a container must hold.
 */
#include "orvane/common/lib/zreport/zreport0400/zreport_file.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "orvane/common/lib/bcd/bcd.h"
#include "orvane/common/lib/bcd/packed_time.h"
#include "orvane/common/lib/codec/hex.h"
#include "orvane/common/lib/receipt/drivefile/signer_test.h"
#include "orvane/common/lib/tlv/tlv.h"
#include "orvane/common/lib/testenv/zone.h"

namespace orvane::common::lib::zreport::zreport0400 {
namespace {

namespace dt = ::orvane::common::lib::receipt::drivefile::testing;
namespace bcd = ::orvane::common::lib::bcd;
using dt::Bytes;

// The result is dereferenced unchecked, so the literals must be valid hex.
Bytes H(std::string_view s) { return *codec::DecodeHex(s); }

// The zone is pinned to UTC because the expected log line below spells the close time with "+0000
// UTC".
class ZReport0400 : public ::testing::Test {
 protected:

  // Opened 1 May 2024 08:00:00, closed 13 May 2024 15:31:01.
  static Bytes Info() {
    Bytes b = H("2024050154080000" "2024051354153101" "0003" "0001");
    // Two 8-byte times, two 2-byte counts and these eight 8-byte numbers give 16 + 4 + 64 = 84
    // bytes, in the layout's field order.
    for (std::uint64_t v : {150000ULL, 2000ULL, 50000ULL, 0ULL, 10714ULL, 214ULL, 1ULL, 4ULL}) {
      const bcd::BCD8 n = bcd::NewBCD8fromLong(v);
      b.insert(b.end(), n.begin(), n.end());
    }
    return b;
  }

  // Wraps the drive's output in an A4 container and decodes it again, so that the tests use a
  // record built by UnmarshalTLV and not one filled by hand. The encoded bytes and the decoded
  // tree live in the fixture, and each call overwrites them.
  ZReportFile Read(const dt::TestDrive::File& f) {
    tlv::Builder b;
    b.Open(0xA4).Add(0x01, H("4142123456789012")).Add(0x02, H("2024051354153101")).Add(0x03, f.Signature);
    b.Add(0x04, f.Encrypted).Add(0x05, H("0001")).Close();
    raw_ = *std::move(b).Finish();
    tvs_ = *tlv::Decode(raw_);
    tlv::UTags unknown;
    auto r = UnmarshalTLV(tvs_[0].TVs, tvs_[0].Tag, unknown);
    EXPECT_TRUE(r.has_value());
    EXPECT_TRUE(unknown.empty());
    // A failed read has been reported above; the empty record avoids dereferencing an error.
    return r ? *r : ZReportFile{};
  }

  dt::TestDrive drive_;
  Bytes raw_;
  tlv::TVS tvs_;
  ::orvane::common::lib::testenv::PinnedZone zone_{"UTC0"};
};

TEST_F(ZReport0400, DecryptsVerifiesAndDecodes) {
  const Bytes info = Info();
  ASSERT_EQ(info.size(), kZReportInfoSize);
  const auto f = drive_.Make(info, kZReportPadding);
  ASSERT_EQ(f.Encrypted.size(), 96u);
  const ZReportFile file = Read(f);
  auto got = file.DecryptVerify(drive_.AesKey(), drive_.Verifier());
  ASSERT_TRUE(got.has_value()) << errors::Detailed(got.error());
  const ZReportInfo& z = *got;
  EXPECT_EQ(z.CloseTimeRaw, (std::array<std::uint8_t, 8>{0x20, 0x24, 0x05, 0x13, 0x54, 0x15, 0x31, 0x01}));
  EXPECT_EQ(z.String(),
            "OpenTime            :2024-05-01 08:00:00\n"
            "CloseTime           :2024-05-13 15:31:01\n"
            "TotalSaleCount      :3\n"
            "TotalRefundCount    :1\n"
            "TotalSaleCash       :150000\n"
            "TotalRefundCash     :2000\n"
            "TotalSaleCard       :50000\n"
            "TotalRefundCard     :0\n"
            "TotalSaleVAT        :10714\n"
            "TotalRefundVAT      :214\n"
            "FirstReceiptSeq     :1\n"
            "LastReceiptSeq      :4\n");
  const std::string dump = z.Dump("");
  EXPECT_NE(dump.find("ZREPORT_INFO: "), std::string::npos) << dump;
  EXPECT_NE(dump.find("- LastReceiptSeq: 4"), std::string::npos) << dump;

  // Other padding bytes: same info. A signature over the padding too: not valid.
  Bytes plain = f.Plain;
  // The signature is kept and still holds, as it covers only the bytes after the padding. The 12
  // padding bytes share the first 16-byte block with the first 4 info bytes, so only that cipher
  // block differs.
  for (std::size_t i = 0; i < kZReportPadding; ++i) plain[i] ^= 0xA5;
  auto g = f;
  g.Encrypted = dt::AesEcbEncrypt(drive_.AesKey(), plain);
  EXPECT_EQ(Read(g).DecryptVerify(drive_.AesKey(), drive_.Verifier())->String(), z.String());
  auto whole = f;
  // Signs all 96 plaintext bytes where the verifier expects the last 84, which makes a well-formed
  // signature over the wrong message while the info itself stays readable.
  whole.Signature = drive_.Sign(f.Plain);
  dt::LogCapture log(6);
  ::testing::internal::CaptureStdout();
  auto bad = Read(whole).DecryptVerify(drive_.AesKey(), drive_.Verifier());
  // The info is printed only with trace logging enabled. Its text already ends in a newline, and
  // printing it as a line adds the second.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), z.String() + "\n");
  ASSERT_FALSE(bad.has_value());
  // The message quoted in the error is the whole plaintext, padding included.
  EXPECT_EQ(bad.error().Text(),
            "signature " + dt::Hex(whole.Signature) + " of message " + dt::Hex(f.Plain) + " is not valid");
  EXPECT_EQ(log.Lines().size(), 3u);
}

// A changed cipher byte scrambles its whole 16-byte block on decryption. Even a change to byte 0
// therefore reaches info bytes 0 to 3 and breaks the signature, though plaintext byte 0 is only
// padding.
TEST_F(ZReport0400, EveryChangedByteFails) {
  const ZReportFile good = Read(drive_.Make(Info(), kZReportPadding));
  dt::LogCapture quiet(2);
  for (std::size_t i = 0; i < good.EncryptedData.size(); ++i) {
    ZReportFile bad = good;
    bad.EncryptedData[i] ^= 0x10;
    EXPECT_FALSE(bad.DecryptVerify(drive_.AesKey(), drive_.Verifier()).has_value()) << i;
  }
  for (std::size_t i = 0; i < good.Signature.size(); ++i) {
    ZReportFile bad = good;
    bad.Signature[i] ^= 0x02;
    EXPECT_FALSE(bad.DecryptVerify(drive_.AesKey(), drive_.Verifier()).has_value()) << i;
  }
}

TEST_F(ZReport0400, UnreadableInfoAndFailures) {
  Bytes info = Info();
  info[0] = 0xFF;  // not a packed time
  auto f = drive_.Make(info, kZReportPadding);
  // Signing the padding as well makes the signature invalid on purpose: the log line checked below
  // is written only on that branch. With a valid signature the decode error would be returned
  // without it.
  f.Signature = drive_.Sign(f.Plain);
  dt::LogCapture log(2);
  EXPECT_FALSE(Read(f).DecryptVerify(drive_.AesKey(), drive_.Verifier()).has_value());
  ASSERT_EQ(log.Lines().size(), 1u);
  // Both values come from the container, not from the damaged info: 4142123456789012 reads as the
  // letters 41 42 = "AB" followed by the packed digits.
  EXPECT_NE(log.Lines()[0].find("AB123456789012-2024-05-13 15:31:01 +0000 UTC - error when creating info from "
                                "decrypted data: "),
            std::string::npos)
      << log.Text();

  ZReportFile odd = Read(drive_.Make(Info(), kZReportPadding));
  // 90 bytes are five AES blocks and 10 bytes over, so the block cannot be decrypted.
  odd.EncryptedData.resize(90);
  auto r = odd.DecryptVerify(drive_.AesKey(), drive_.Verifier());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), ErrIllegalDataFormat));

  const Bytes full = Info();
  // One byte short: LastReceiptSeq needs bytes 76 to 83, so the eleven fields before it are read
  // and the last read fails.
  EXPECT_EQ(NewZReportInfo(std::span(full).first(83)).error().Text(), "EOF");
}

TEST_F(ZReport0400, Unmarshal) {
  const auto elem = [](std::uint8_t tag, const Bytes& v) { return tlv::MustEncode(tag, v); };
  const auto cat = [](std::initializer_list<Bytes> l) {
    Bytes o;
    for (const auto& b : l) o.insert(o.end(), b.begin(), b.end());
    return o;
  };
  const Bytes tid = elem(0x01, H("4142123456789012"));
  const Bytes close = elem(0x02, H("2024051354153101"));
  // Filler bytes suffice for the signature and the encrypted data, because UnmarshalTLV checks
  // that they are present and not whether they verify.
  const Bytes sig = elem(0x03, Bytes(64, 1));
  const Bytes enc = elem(0x04, Bytes(16, 2));
  struct Case {
    const char* name;
    Bytes content;
    bool ok;
  };
  // Each refused case lacks one required field. An element present with zero length counts as
  // lacking, as the last case shows.
  const Case cases[] = {
      {"complete", cat({tid, close, sig, enc}), true},
      {"no close time", cat({tid, sig, enc}), false},
      {"no terminal id", cat({close, sig, enc}), false},
      {"no signature", cat({tid, close, enc}), false},
      {"empty encrypted data", cat({tid, close, sig, elem(0x04, {})}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes raw = tlv::MustEncode(0xA4, c.content);
    auto tvs = tlv::Decode(raw);
    tlv::UTags unknown;
    auto r = UnmarshalTLV((*tvs)[0].TVs, 0xA4, unknown);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(errors::Is(r.error(), ErrIllegalDataFormat));
    }
  }
}

}  // namespace
}  // namespace orvane::common::lib::zreport::zreport0400
