/*
 * Computes the fiscal sign of a receipt and a hash over its printed form. The public functions
 * bring the terminal id and the time into one shape and leave the work to Make. There SHA-256 over
 * seed, terminal id, receipt number and packed time gives the sign, and MD5 over the id text and
 * the sign gives the hash.
 */
#include "orvane/common/lib/codec/fiscal_sign.h"

#include <openssl/evp.h>

#include <memory>

#include "orvane/common/lib/bcd/packed_time.h"
#include "orvane/common/lib/format/format.h"

namespace orvane::common::lib::codec {
namespace {

// A one-shot digest; OpenSSL's SHA-256 and MD5 only fail when out of memory.
template <std::size_t N>
std::array<std::uint8_t, N> Digest(const EVP_MD* md, std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::array<std::uint8_t, N> out{};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> c(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned int n = 0;
  // Each step runs only if the ones before it succeeded, so a null context is never used. N has to
  // be the length of md's digest, 32 or 16 here.
  bool ok = c && EVP_DigestInit_ex(c.get(), md, nullptr) == 1;
  for (const auto& p : parts) ok = ok && EVP_DigestUpdate(c.get(), p.data(), p.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(c.get(), out.data(), &n) == 1 && n == N;
  if (!ok) throw std::bad_alloc();
  return out;
}

FiscalSign Make(std::span<const std::uint8_t> seed, std::span<const std::uint8_t> terminal_id,
                std::string_view terminal_id_text, const bcd::BCD8& receipt_seq, std::chrono::sys_seconds time) {
  const bcd::PackedTime packed = bcd::PackTimeLocal(time);
  // The parts are hashed end to end without separators, so their order is part of the result.
  const auto d = Digest<32>(EVP_sha256(), {seed, terminal_id, receipt_seq, packed});
  FiscalSign fs;
  // Turns each half byte into a decimal digit by its remainder: 0xAF becomes 0x05, as 10 % 10 = 0
  // and 15 % 10 = 5.
  for (std::size_t i = 0; i < fs.Sign.size(); ++i)
    fs.Sign[i] = static_cast<std::uint8_t>(((d[i] >> 4) % 10) << 4 | (d[i] & 0x0f) % 10);
  // Needs the finished Sign, since its digits go into the hashed text after the '#'.
  const std::string text = format::Sprintf("%v#%v", terminal_id_text, fs.String());
  const auto md5 = Digest<16>(EVP_md5(), {std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())});
  fs.Hash = format::Sprintf("%X", md5);
  return fs;
}

}  // namespace

std::string FiscalSign::String() const { return format::Sprintf("%012x", Sign); }

FiscalSign MakeFiscalSign(std::span<const std::uint8_t> seed, const TerminalID& terminal_id, const bcd::BCD8& receipt_seq,
                          std::chrono::sys_seconds time) {
  return Make(seed, terminal_id.Bytes(), terminal_id.String(), receipt_seq, time);
}

FiscalSign MakeFiscalSign(std::span<const std::uint8_t> seed, const TerminalID& terminal_id, const bcd::BCD8& receipt_seq,
                          std::chrono::system_clock::time_point time) {
  // Drops the fraction of a second towards the earlier second, so 12.9 s and 12.0 s give the same
  // sign.
  return Make(seed, terminal_id.Bytes(), terminal_id.String(), receipt_seq,
              std::chrono::floor<std::chrono::seconds>(time));
}

errors::Result<FiscalSign> MakeFiscalSign2(std::span<const std::uint8_t> seed, std::string_view terminal_id,
                                           const bcd::BCD8& receipt_seq, std::chrono::system_clock::time_point time) {
  const TerminalID id = TRY(NewTerminalIDFromString(terminal_id));
  // The sign uses the parsed bytes but the hash uses the text as passed, so two spellings of one
  // id would share the sign and differ in the hash.
  return Make(seed, id.Bytes(), terminal_id, receipt_seq, std::chrono::floor<std::chrono::seconds>(time));
}

}  // namespace orvane::common::lib::codec
