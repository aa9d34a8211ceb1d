// Test support: libgcrypt as an independent implementation of GOST 28147-89, GOST R 34.11-94
// and GOST R 34.10-2001, to check our packages against. Linked by tests and benchmarks only.
//
// Byte orders are those of libgcrypt: the hash is returned as libgcrypt prints it (the byte
// reverse of our `Sum`); numbers (private keys, coordinates, digests as integers) are big-endian;
// signatures are given and returned in our form, s then r, 32 bytes each, big-endian.
#pragma once

#include <gcrypt.h>

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::common::lib::crypto::uzdst::testing {

inline void GcryptInit() {
  static const bool done = [] {
    if (!gcry_check_version(nullptr)) throw std::runtime_error("libgcrypt version check failed");
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  (void)done;
}

inline void GcryptCheck(gcry_error_t err, const char* what) {
  if (err) throw std::runtime_error(std::string(what) + ": " + gcry_strerror(err));
}

// GOST R 34.11-94 with the CryptoPro hash parameter set.
inline std::vector<std::uint8_t> GcryptHash(std::span<const std::uint8_t> data) {
  GcryptInit();
  std::vector<std::uint8_t> out(32);
  gcry_md_hash_buffer(GCRY_MD_GOSTR3411_CP, out.data(), data.data(), data.size());
  return out;
}

// GOST 28147-89 ECB with the S-box of the CryptoPro hash parameter set.
inline std::vector<std::uint8_t> GcryptEcb(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                                           bool encrypt) {
  GcryptInit();
  gcry_cipher_hd_t h;
  GcryptCheck(gcry_cipher_open(&h, GCRY_CIPHER_GOST28147, GCRY_CIPHER_MODE_ECB, 0), "cipher open");
  std::vector<std::uint8_t> out(data.size());
  gcry_error_t err = gcry_cipher_setkey(h, key.data(), key.size());
  if (!err) err = gcry_cipher_set_sbox(h, "1.2.643.2.2.30.1");
  if (!err)
    err = encrypt ? gcry_cipher_encrypt(h, out.data(), out.size(), data.data(), data.size())
                  : gcry_cipher_decrypt(h, out.data(), out.size(), data.data(), data.size());
  gcry_cipher_close(h);
  GcryptCheck(err, "cipher");
  return out;
}

inline constexpr const char* GcryptCurveTest = "GOST2001-test";
inline constexpr const char* GcryptCurveCryptoProC = "GOST2001-CryptoPro-C";

// Holds one S-expression and frees it.
struct Sexp {
  gcry_sexp_t s = nullptr;
  Sexp() = default;
  Sexp(const Sexp&) = delete;
  Sexp& operator=(const Sexp&) = delete;
  ~Sexp() { gcry_sexp_release(s); }
};

inline std::vector<std::uint8_t> GcryptMpiBytes(gcry_sexp_t sig, const char* name) {
  gcry_sexp_t tok = gcry_sexp_find_token(sig, name, 0);
  if (!tok) throw std::runtime_error(std::string("no ") + name + " in signature");
  gcry_mpi_t m = gcry_sexp_nth_mpi(tok, 1, GCRYMPI_FMT_USG);
  gcry_sexp_release(tok);
  std::vector<std::uint8_t> buf(32);
  std::size_t n = 0;
  const gcry_error_t err = gcry_mpi_print(GCRYMPI_FMT_USG, buf.data(), buf.size(), &n, m);
  gcry_mpi_release(m);
  GcryptCheck(err, "mpi print");
  buf.resize(n);
  buf.insert(buf.begin(), 32 - n, 0);
  return buf;
}

// Signs a 32-byte digest (read as a big-endian number) with the private key d (big-endian).
// Returns s then r.
inline std::vector<std::uint8_t> GcryptSign(const char* curve, std::span<const std::uint8_t> d,
                                            std::span<const std::uint8_t> digest) {
  GcryptInit();
  Sexp key, data, sig;
  GcryptCheck(gcry_sexp_build(&key.s, nullptr, "(private-key(ecc(curve %s)(d %b)))", curve, static_cast<int>(d.size()),
                              d.data()),
              "key");
  // The gost flag selects GOST R 34.10 signing (the default would be ECDSA).
  GcryptCheck(gcry_sexp_build(&data.s, nullptr, "(data(flags gost)(value %b))", static_cast<int>(digest.size()),
                              digest.data()),
              "data");
  GcryptCheck(gcry_pk_sign(&sig.s, data.s, key.s), "sign");
  gcry_sexp_t gost = gcry_sexp_find_token(sig.s, "gost", 0);
  if (!gost) throw std::runtime_error("libgcrypt made no GOST signature");
  gcry_sexp_release(gost);
  std::vector<std::uint8_t> out = GcryptMpiBytes(sig.s, "s");
  const std::vector<std::uint8_t> r = GcryptMpiBytes(sig.s, "r");
  out.insert(out.end(), r.begin(), r.end());
  return out;
}

// Verifies s||r over a 32-byte digest with the public point (x, y), both big-endian 32 bytes.
inline bool GcryptVerify(const char* curve, std::span<const std::uint8_t> x, std::span<const std::uint8_t> y,
                         std::span<const std::uint8_t> digest, std::span<const std::uint8_t> sig) {
  GcryptInit();
  std::vector<std::uint8_t> q{4};
  q.insert(q.end(), x.begin(), x.end());
  q.insert(q.end(), y.begin(), y.end());
  Sexp key, data, sv;
  GcryptCheck(gcry_sexp_build(&key.s, nullptr, "(public-key(ecc(curve %s)(q %b)))", curve, static_cast<int>(q.size()),
                              q.data()),
              "key");
  GcryptCheck(gcry_sexp_build(&data.s, nullptr, "(data(flags raw)(value %b))", static_cast<int>(digest.size()),
                              digest.data()),
              "data");
  GcryptCheck(gcry_sexp_build(&sv.s, nullptr, "(sig-val(gost(r %b)(s %b)))", 32, sig.data() + 32, 32, sig.data()),
              "sig");
  return gcry_pk_verify(sv.s, data.s, key.s) == 0;
}

}  // namespace orvane::common::lib::crypto::uzdst::testing
