/*
 * Checks the fiscal sign against a second computation made here from its byte layout, with the
 * digests taken straight from OpenSSL. The first test builds one sign and checks its nibbles, its
 * 12 digits, its hash and the form that takes the id as text. The second goes over 40 seeds, then
 * checks the text of a hand-filled sign.
 */
#include "orvane/common/lib/codec/fiscal_sign.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "orvane/common/lib/bcd/packed_time.h"
#include "orvane/common/lib/format/format.h"

namespace orvane::common::lib::codec {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Sha256(const Bytes& in) {
  Bytes out(32);
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

std::string Md5Upper(const std::string& in) {
  Bytes out(16);
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_md5(), nullptr);
  // The 16 digest bytes print as two upper-case digits each, hence the 32 characters expected of
  // the hash.
  return format::Sprintf("%X", out);
}

TEST(CodecFiscalSign, DigitsHashAndTextForm) {
  const Bytes seed = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const TerminalID tid = *NewTerminalIDFromString("UZ012345678901");
  bcd::BCD8 seq{};
  seq[0] = 0x21;  // 12
  // The clock is read once and the value reused, since a second reading could fall in another
  // second and change the packed bytes.
  const auto when = std::chrono::system_clock::now();

  const FiscalSign fs = MakeFiscalSign(seed, tid, seq, when);
  // The digest over seed, id bytes, sequence bytes and packed time, each nibble taken mod 10.
  Bytes in = seed;
  in.insert(in.end(), tid.Bytes().begin(), tid.Bytes().end());
  in.insert(in.end(), seq.begin(), seq.end());
  const auto packed = bcd::PackTime(when);
  in.insert(in.end(), packed.begin(), packed.end());
  const Bytes d = Sha256(in);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(fs.Sign[i] >> 4, (d[i] >> 4) % 10);
    EXPECT_EQ(fs.Sign[i] & 15, (d[i] & 15) % 10);
  }
  const std::string digits = fs.String();
  ASSERT_EQ(digits.size(), 12u);
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(fs.Hash, Md5Upper("UZ012345678901#" + digits));
  EXPECT_EQ(fs.Hash.size(), 32u);

  // The same from the text form of the id.
  const auto fs2 = MakeFiscalSign2(seed, "UZ012345678901", seq, when);
  ASSERT_TRUE(fs2.has_value());
  EXPECT_EQ(fs2->Sign, fs.Sign);
  EXPECT_EQ(fs2->Hash, fs.Hash);
  const auto bad = MakeFiscalSign2(seed, "UZ01234567890", seq, when);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(format::Sprintf("%+v", bad.error()).find("bad terminal id string value 13, it should be 14"), 0u);
}

TEST(CodecFiscalSign, EveryNibbleBecomesADecimalDigit) {
  const TerminalID tid = *NewTerminalIDFromString("AB000000000001");
  const bcd::BCD8 seq{};
  // A fixed instant, 20000 days after the epoch, keeps the 40 digests the same on each run.
  const auto when = std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 20000);
  const auto packed = bcd::PackTime(when);
  int high_nibbles = 0;  // digest nibbles A..F met, so the modulo is exercised
  for (std::uint8_t s = 0; s < 40; ++s) {
    const Bytes seed(32, s);
    Bytes in = seed;
    in.insert(in.end(), tid.Bytes().begin(), tid.Bytes().end());
    in.insert(in.end(), seq.begin(), seq.end());
    in.insert(in.end(), packed.begin(), packed.end());
    const Bytes d = Sha256(in);
    const FiscalSign fs = MakeFiscalSign(seed, tid, seq, when);
    for (int i = 0; i < 6; ++i) {
      for (int shift : {4, 0}) {
        const int nib = (d[i] >> shift) & 15;
        high_nibbles += nib >= 10;
        // A digest byte C7 must give sign byte 27: C is 12 and 12 % 10 is 2, while 7 stays as it
        // is.
        ASSERT_EQ((fs.Sign[i] >> shift) & 15, nib % 10) << int(s) << " " << i;
      }
    }
  }
  EXPECT_GT(high_nibbles, 0);
  FiscalSign zeros;
  // Bytes 00 and 01 must print as 0001; a dropped leading zero would leave fewer than 12 digits.
  zeros.Sign = {0x00, 0x01, 0x99, 0x55, 0x00, 0x07};
  EXPECT_EQ(zeros.String(), "000199550007");
}

}  // namespace
}  // namespace orvane::common::lib::codec
