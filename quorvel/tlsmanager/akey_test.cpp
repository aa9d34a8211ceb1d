// The access-key file against an independent sealer written here with OpenSSL's EVP calls.
#include "quorvel/tlsmanager/akey.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include "quorvel/tlsmanager/tlsmanager.h"
#include "orvane/common/lib/testenv/testenv.h"

namespace quorvel::tlsmanager {
namespace {

namespace errors = orvane::common::lib::errors;
using Bytes = std::vector<std::uint8_t>;
using ::testing::HasSubstr;

Bytes Sha256(const Bytes& b) {
  Bytes out(32);
  SHA256(b.data(), b.size(), out.data());
  return out;
}

std::string Hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string h;
  for (auto x : b) {
    h += d[x >> 4];
    h += d[x & 15];
  }
  return h;
}

// AES-256-CBC with the library's own PKCS#7 padding, key = SHA-256(password).
Bytes Cbc(bool enc, const std::string& password, const Bytes& iv, const Bytes& in, bool pad = true) {
  Bytes key(32);
  SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(), key.data());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), enc ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
  Bytes out(in.size() + 32);
  int n = 0, m = 0;
  EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
  const int fin = EVP_CipherFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  if (fin != 1) return {};
  out.resize(static_cast<size_t>(n + m));
  return out;
}

// Seals a raw payload: vector || AES-CBC(SHA-256(payload) || payload, padded).
Bytes SealPayload(const std::string& password, const Bytes& payload) {
  Bytes plain = Sha256(payload);
  plain.insert(plain.end(), payload.begin(), payload.end());
  Bytes iv(16, 0x5a);
  Bytes out = iv;
  Bytes body = Cbc(true, password, iv, plain);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Seals an arbitrary (already padded or not) plaintext without padding of its own.
Bytes SealRaw(const std::string& password, const Bytes& plain) {
  Bytes iv(16, 0x11);
  Bytes out = iv;
  Bytes body = Cbc(true, password, iv, plain, false);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

void PutBlock(Bytes& p, std::int32_t len, std::string_view data) {
  const auto u = static_cast<std::uint32_t>(len);
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
  p.insert(p.end(), data.begin(), data.end());
}

Bytes Payload(std::string_view a, std::string_view b, std::string_view c) {
  Bytes p;
  PutBlock(p, static_cast<std::int32_t>(a.size()), a);
  PutBlock(p, static_cast<std::int32_t>(b.size()), b);
  PutBlock(p, static_cast<std::int32_t>(c.size()), c);
  return p;
}

TEST(TlsManagerAKey, SealsAndOpensBothWays) {
  const std::string a = "-----BEGIN CERTIFICATE-----\nca\n", b = "client cert", c = std::string(100, '\x07');
  for (std::string password : {"", "pw", "лицензия"}) {
    auto f1 = AKeyEncypt(password, a, b, c).value();
    auto f2 = AKeyEncypt(password, a, b, c).value();
    EXPECT_NE(f1, f2);  // a new vector every time
    EXPECT_EQ(f1.size(), 16 + 16 * ((44 + a.size() + b.size() + c.size()) / 16 + 1));
    for (const auto& f : {f1, f2}) {
      auto blocks = AKeyDecrypt(password, f);
      ASSERT_TRUE(blocks.has_value()) << errors::Detailed(blocks.error());
      EXPECT_EQ(blocks->CACert, a);
      EXPECT_EQ(blocks->ClientCert, b);
      EXPECT_EQ(blocks->ClientKey, c);
    }
    // The independent reading: decrypt, strip padding, check digest and layout.
    Bytes iv(f1.begin(), f1.begin() + 16);
    Bytes plain = Cbc(false, password, iv, Bytes(f1.begin() + 16, f1.end()));
    ASSERT_GE(plain.size(), 32u);
    Bytes payload(plain.begin() + 32, plain.end());
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 32), Sha256(payload));
    EXPECT_EQ(payload, Payload(a, b, c));
    // And the other way round.
    auto opened = AKeyDecrypt(password, SealPayload(password, Payload(a, b, c)));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->ClientKey, c);
  }
  // Three empty blocks: 12 bytes of lengths + 32 of digest, padded to 48, plus the vector.
  auto empty = AKeyEncypt("x", "", "", "").value();
  EXPECT_EQ(empty.size(), 64u);
  auto e = AKeyDecrypt("x", empty).value();
  EXPECT_TRUE(e.CACert.empty() && e.ClientCert.empty() && e.ClientKey.empty());
}

TEST(TlsManagerAKey, WrongPasswordAndEveryFlippedBitAreRefused) {
  auto f = AKeyEncypt("right", std::string(300, 'a'), std::string(500, 'b'), std::string(900, 'c')).value();
  auto bad = AKeyDecrypt("wrong", f);
  ASSERT_FALSE(bad.has_value());
  const std::string d = errors::Detailed(bad.error());
  EXPECT_TRUE(d.find("failed to pkcs7 unpad") != std::string::npos ||
              d.find("key hash ") != std::string::npos)
      << d;
  for (size_t i = 0; i < f.size(); ++i) {
    for (int bit : {0, 7}) {
      auto g = f;
      g[i] ^= static_cast<std::uint8_t>(1 << bit);
      EXPECT_FALSE(AKeyDecrypt("right", g).has_value()) << "byte " << i << " bit " << bit;
    }
  }
}

TEST(TlsManagerAKey, MalformedFilesAreRefused) {
  const std::string pw = "pw";
  struct Case {
    std::string name;
    Bytes file;
    std::string text;      // the reason
    std::string context;   // a context entry, if any
  };
  Bytes ok_payload = Payload("ca", "cl", "key");
  Bytes cut_digest(16, 16);  // plaintext of 16 pad bytes: nothing left after unpadding
  Bytes over = Payload("ca", "cl", "");
  over.resize(over.size() - 4);
  PutBlock(over, 10, "key");  // claims 10 bytes, 3 remain
  Bytes over_cert;
  PutBlock(over_cert, 1000, "short");
  Bytes negative;
  PutBlock(negative, -1, "");
  Bytes negative_key = Payload("ca", "cl", "");
  negative_key.resize(negative_key.size() - 4);
  PutBlock(negative_key, INT32_MIN, "");
  Bytes no_size = Payload("ca", "cl", "");
  no_size.resize(no_size.size() - 2);  // half a length
  Bytes zero_left;
  PutBlock(zero_left, 5, "");  // length, then nothing

  Bytes bad_pad = Sha256(ok_payload);
  bad_pad.insert(bad_pad.end(), ok_payload.begin(), ok_payload.end());
  while (bad_pad.size() % 16 != 15) bad_pad.push_back(0);
  bad_pad.push_back(3);  // last byte 3, the two before it are 0
  Bytes zero_pad(32, 0);

  std::vector<Case> cases = {
      {"empty file", {}, "bad access key size 0, no encrypted data", ""},
      {"15 bytes", Bytes(15, 1), "bad access key size 15, no encrypted data", ""},
      {"vector only", Bytes(16, 1), "bad access key size 16, no encrypted data", ""},
      {"40 bytes", Bytes(40, 1), "bad data size 24, it should be divisible by 16", "failed to pkcs7 unpad"},
      {"bad pad value", SealRaw(pw, bad_pad), "illegal pad value 0, it should be 3", "failed to pkcs7 unpad"},
      {"zero pad", SealRaw(pw, zero_pad), "illegal last byte value 0, it shouldn't be 0 or higher 32",
       "failed to pkcs7 unpad"},
      {"no digest", SealRaw(pw, cut_digest), "bad access key data size 0, shorter than its digest", ""},
      {"block past the end", SealPayload(pw, over), "unexpected EOF", "failed to read key"},
      {"cert past the end", SealPayload(pw, over_cert), "unexpected EOF", "failed to read cert"},
      {"nothing left for a block", SealPayload(pw, zero_left), "EOF", "failed to read cert"},
      {"negative length", SealPayload(pw, negative), "negative block size -1", "failed to read cert"},
      {"negative key length", SealPayload(pw, negative_key), "negative block size -2147483648",
       "failed to read key"},
      {"half a size", SealPayload(pw, no_size), "unexpected EOF", "failed to read size"},
      {"no size", SealPayload(pw, {}), "EOF", "failed to read size"},
  };
  for (const auto& c : cases) {
    auto r = AKeyDecrypt(pw, c.file);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), c.text) << c.name;
    if (!c.context.empty()) {
      EXPECT_THAT(errors::Detailed(r.error()), HasSubstr("< " + c.context)) << c.name;
    }
  }

  // A digest that does not match names both values.
  Bytes plain(32, 0xab);
  plain.insert(plain.end(), ok_payload.begin(), ok_payload.end());
  Bytes padded = plain;
  const size_t p = 16 - padded.size() % 16;
  padded.insert(padded.end(), p, static_cast<std::uint8_t>(p));
  auto r = AKeyDecrypt(pw, SealRaw(pw, padded));
  ASSERT_FALSE(r.has_value());
  std::string ab;
  for (int i = 0; i < 32; ++i) ab += "ab";
  EXPECT_EQ(r.error().Text(), "key hash " + ab + " != calc hash " + Hex(Sha256(ok_payload)));

  // Bytes after the third block are ignored.
  Bytes extra = ok_payload;
  extra.push_back(9);
  auto x = AKeyDecrypt(pw, SealPayload(pw, extra));
  ASSERT_TRUE(x.has_value());
  EXPECT_EQ(x->ClientKey, "key");
}

TEST(TlsManagerAKey, Padding) {
  auto pad = pkcs7Pad(Bytes(16, 1), 16);
  EXPECT_EQ(pad.size(), 32u);
  EXPECT_EQ(Bytes(pad.begin() + 16, pad.end()), Bytes(16, 16));
  EXPECT_EQ(pkcs7Pad(Bytes{1, 2, 3}, 4), (Bytes{1, 2, 3, 1}));

  EXPECT_EQ(pkcs7Unpad(Bytes(32, 32), 16).value(), Bytes{});  // the bound is the data length
  EXPECT_EQ(pkcs7Unpad(Bytes{1, 2, 3, 1}, 4).value(), (Bytes{1, 2, 3}));
  struct Case {
    Bytes in;
    std::string text;
  };
  Bytes last0(16, 5);
  last0.back() = 0;
  Bytes mid(16, 4);
  mid[13] = 9;
  for (const auto& c : std::vector<Case>{
           {last0, "illegal last byte value 0, it shouldn't be 0 or higher 16"},
           {Bytes(16, 17), "illegal last byte value 17, it shouldn't be 0 or higher 16"},
           {Bytes(15, 1), "bad data size 15, it should be divisible by 16"},
           {mid, "illegal pad value 9, it should be 4"},
           {Bytes{}, "bad data size 0, nothing to unpad"},
       }) {
    auto r = pkcs7Unpad(c.in, 16);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.text);
  }
}

TEST(TlsManagerAKey, GeneratedIdentityOpensToAWorkingClient) {
  const ::orvane::common::lib::testenv::TempDir scratch("akey");
  const std::string& dir = scratch.Path();
  auto m = NewTLSManager(dir).value();
  auto root = m->GenerateTlsRoot("Root", "Org", 1).value();
  ASSERT_TRUE(m->SaveRootCertKey(root.Cert, root.Key).has_value());
  auto ca = m->LoadRootCertKey().value();
  for (bool days : {false, true}) {
    ::testing::internal::CaptureStdout();
    auto file = days ? m->GenerateTlsClientAKeyDays(ca.Cert, ca.Key, "dev", "Org", 30, "box.akey")
                     : m->GenerateTlsClientAKey(ca.Cert, ca.Key, "dev", "Org", 1, "box.akey");
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(file.has_value()) << errors::Detailed(file.error());
    auto blocks = AKeyDecrypt("box.akey", *file).value();
    EXPECT_EQ(blocks.CACert, root.Cert);
    EXPECT_EQ(printed, blocks.ClientCert + "\n");
    EXPECT_EQ(blocks.ClientKey.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
    EXPECT_EQ(printed.find("PRIVATE KEY"), std::string::npos);

    BIO* cb = BIO_new_mem_buf(blocks.ClientCert.data(), static_cast<int>(blocks.ClientCert.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO* kb = BIO_new_mem_buf(blocks.ClientKey.data(), static_cast<int>(blocks.ClientKey.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    ASSERT_NE(cert, nullptr);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(X509_verify(cert, X509_get0_pubkey(ca.Cert.get())), 1);
    EXPECT_EQ(X509_check_private_key(cert, key), 1);
    int d = 0, s = 0;
    ASSERT_EQ(ASN1_TIME_diff(&d, &s, X509_get0_notBefore(cert), X509_get0_notAfter(cert)), 1);
    if (days) EXPECT_EQ(d, 30);
    else EXPECT_GE(d, 365);
    EXPECT_EQ(X509_get_extended_key_usage(cert), static_cast<uint32_t>(XKU_SSL_CLIENT));
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
  }
}

}  // namespace
}  // namespace quorvel::tlsmanager
