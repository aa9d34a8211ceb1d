// Certificate templates, signing and key generation.
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <cstring>

#include "orvane/common/lib/tlsman/ossl.h"
#include "quorvel/tlsmanager/tlsmanager.h"

namespace quorvel::tlsmanager {

namespace ossl = ::orvane::common::lib::tlsman::ossl;

namespace {

std::function<std::time_t()>& Clock() {
  static std::function<std::time_t()> now;
  return now;
}

std::time_t Now() { return Clock() ? Clock()() : std::time(nullptr); }

// Adds `years` calendar years in UTC; the day overflow normalises (29 February -> 1 March).
std::time_t AddYears(std::time_t t, int years) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  tm.tm_year += years;
  return timegm(&tm);
}

errors::Result<CertTemplate> NewTemplate(std::string_view cn, std::string_view o) {
  CertTemplate t;
  if (RAND_priv_bytes(t.SerialNumber.data(), static_cast<int>(t.SerialNumber.size())) != 1) {
    return errors::Errorsf(ossl::SSLError("RAND_priv_bytes"), "failed to generate serial number");
  }
  t.CommonName = std::string(cn);
  t.Organization = std::string(o);
  return t;
}

// PrintableString test: such texts are written as PrintableString, others as UTF8String.
bool Printable(std::string_view s) {
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '\'' || c == '(' || c == ')' || c == '+' || c == ',' ||
        c == '-' || c == '.' || c == '/' || c == ':' || c == '=' || c == '?') {
      continue;
    }
    return false;
  }
  return true;
}

bool AddNameEntry(X509_NAME* name, int nid, std::string_view value) {
  // A typed value bypasses OpenSSL's length table, so long names are kept as given.
  const int type = Printable(value) ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
  return X509_NAME_add_entry_by_NID(name, nid, type, reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, 0) == 1;
}

// Parses an IP address text; IPv4 (also IPv4-mapped IPv6) in its four-byte form.
bool ParseIP(const std::string& text, std::vector<std::uint8_t>& out) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) {
    out.assign(buf, buf + 4);
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, kMapped, 12) == 0) {
      out.assign(buf + 12, buf + 16);
    } else {
      out.assign(buf, buf + 16);
    }
    return true;
  }
  return false;
}

using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, decltype([](GENERAL_NAMES* p) {
                                          sk_GENERAL_NAME_pop_free(p, GENERAL_NAME_free);
                                        })>;

errors::Result<void> AddSAN(X509* x, const CertTemplate& t) {
  if (t.DNSNames.empty() && t.IPAddresses.empty()) return {};
  GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names) return errors::Errorsf(ossl::SSLError("sk_GENERAL_NAME_new_null"), "subject alt names");
  auto push = [&](int type, const std::uint8_t* data, size_t len) -> bool {
    ASN1_STRING* s = ASN1_STRING_type_new(type == GEN_DNS ? V_ASN1_IA5STRING : V_ASN1_OCTET_STRING);
    GENERAL_NAME* gn = GENERAL_NAME_new();
    if (!s || !gn || ASN1_STRING_set(s, data, static_cast<int>(len)) != 1) {
      ASN1_STRING_free(s);
      GENERAL_NAME_free(gn);
      return false;
    }
    GENERAL_NAME_set0_value(gn, type, s);
    if (sk_GENERAL_NAME_push(names.get(), gn) <= 0) {
      GENERAL_NAME_free(gn);
      return false;
    }
    return true;
  };
  for (const auto& dns : t.DNSNames) {
    for (unsigned char c : dns) {
      if (c > 0x7f) return errors::Errorf("x509: %q cannot be encoded as an IA5String", dns);
    }
    if (!push(GEN_DNS, reinterpret_cast<const std::uint8_t*>(dns.data()), dns.size())) {
      return errors::Errorsf(ossl::SSLError("GENERAL_NAME"), "subject alt names");
    }
  }
  for (const auto& text : t.IPAddresses) {
    std::vector<std::uint8_t> ip;
    if (!ParseIP(text, ip)) return errors::Errorf("x509: bad IP address %q", text);
    if (!push(GEN_IPADD, ip.data(), ip.size())) {
      return errors::Errorsf(ossl::SSLError("GENERAL_NAME"), "subject alt names");
    }
  }
  if (X509_add1_ext_i2d(x, NID_subject_alt_name, names.get(), 0, X509V3_ADD_APPEND) != 1) {
    return errors::Errorsf(ossl::SSLError("X509_add1_ext_i2d"), "subject alt names");
  }
  return {};
}

errors::Result<void> AddExtensions(X509* x, const CertTemplate& t, X509* parent) {
  auto add = [&](int nid, void* value, int crit, const char* what) -> errors::Result<void> {
    if (X509_add1_ext_i2d(x, nid, value, crit, X509V3_ADD_APPEND) != 1) {
      return errors::Errorsf(ossl::SSLError("X509_add1_ext_i2d"), "%s", what);
    }
    return {};
  };
  if (t.KeyUsage != 0) {
    std::unique_ptr<ASN1_BIT_STRING, decltype(&ASN1_BIT_STRING_free)> ku(ASN1_BIT_STRING_new(),
                                                                         ASN1_BIT_STRING_free);
    if (!ku) return errors::Errorsf(ossl::SSLError("ASN1_BIT_STRING_new"), "key usage");
    // Bit 0 digitalSignature, bit 5 keyCertSign (RFC 5280, 4.2.1.3).
    if (((t.KeyUsage & kKeyUsageDigitalSignature) && ASN1_BIT_STRING_set_bit(ku.get(), 0, 1) != 1) ||
        ((t.KeyUsage & kKeyUsageCertSign) && ASN1_BIT_STRING_set_bit(ku.get(), 5, 1) != 1)) {
      return errors::Errorsf(ossl::SSLError("ASN1_BIT_STRING_set_bit"), "key usage");
    }
    TRY(add(NID_key_usage, ku.get(), 1, "key usage"));
  }
  if (!t.ExtKeyUsage.empty()) {
    std::unique_ptr<EXTENDED_KEY_USAGE, decltype([](EXTENDED_KEY_USAGE* p) {
                      sk_ASN1_OBJECT_pop_free(p, ASN1_OBJECT_free);
                    })>
        eku(sk_ASN1_OBJECT_new_null());
    if (!eku) return errors::Errorsf(ossl::SSLError("sk_ASN1_OBJECT_new_null"), "extended key usage");
    for (auto u : t.ExtKeyUsage) {
      ASN1_OBJECT* obj = OBJ_nid2obj(u == ExtKeyUsage::ServerAuth ? NID_server_auth : NID_client_auth);
      if (!obj || sk_ASN1_OBJECT_push(eku.get(), OBJ_dup(obj)) <= 0) {
        return errors::Errorsf(ossl::SSLError("OBJ_nid2obj"), "extended key usage");
      }
    }
    TRY(add(NID_ext_key_usage, eku.get(), 0, "extended key usage"));
  }
  {
    std::unique_ptr<BASIC_CONSTRAINTS, decltype(&BASIC_CONSTRAINTS_free)> bc(BASIC_CONSTRAINTS_new(),
                                                                             BASIC_CONSTRAINTS_free);
    if (!bc) return errors::Errorsf(ossl::SSLError("BASIC_CONSTRAINTS_new"), "basic constraints");
    bc->ca = t.IsCA ? 0xff : 0;
    TRY(add(NID_basic_constraints, bc.get(), 1, "basic constraints"));
  }
  if (t.IsCA) {
    // Method 1 of RFC 5280: SHA-1 of the subject public key's bit string.
    const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x);
    if (!bits) return errors::Errorsf(ossl::SSLError("X509_get0_pubkey_bitstr"), "subject key identifier");
    unsigned char md[SHA_DIGEST_LENGTH];
    unsigned int md_len = 0;
    if (EVP_Digest(ASN1_STRING_get0_data(bits), static_cast<size_t>(ASN1_STRING_length(bits)), md, &md_len,
                   EVP_sha1(), nullptr) != 1) {
      return errors::Errorsf(ossl::SSLError("EVP_Digest"), "subject key identifier");
    }
    std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)> ski(ASN1_OCTET_STRING_new(),
                                                                              ASN1_OCTET_STRING_free);
    if (!ski || ASN1_OCTET_STRING_set(ski.get(), md, static_cast<int>(md_len)) != 1) {
      return errors::Errorsf(ossl::SSLError("ASN1_OCTET_STRING_set"), "subject key identifier");
    }
    TRY(add(NID_subject_key_identifier, ski.get(), 0, "subject key identifier"));
  }
  if (parent != nullptr) {
    if (const ASN1_OCTET_STRING* pski = X509_get0_subject_key_id(parent)) {
      std::unique_ptr<AUTHORITY_KEYID, decltype(&AUTHORITY_KEYID_free)> aki(AUTHORITY_KEYID_new(),
                                                                            AUTHORITY_KEYID_free);
      if (!aki || !(aki->keyid = ASN1_OCTET_STRING_dup(pski))) {
        return errors::Errorsf(ossl::SSLError("AUTHORITY_KEYID_new"), "authority key identifier");
      }
      TRY(add(NID_authority_key_identifier, aki.get(), 0, "authority key identifier"));
    }
  }
  return AddSAN(x, t);
}

// Builds and signs the DER certificate.
errors::Result<std::vector<std::uint8_t>> SignCert(const CertTemplate& t, X509* parent, EVP_PKEY* pub,
                                                   EVP_PKEY* signer) {
  if (pub == nullptr || signer == nullptr) return errors::Errorf("x509: missing public or signing key");
  ossl::X509Ptr x(X509_new());
  if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1) {
    return errors::Errorsf(ossl::SSLError("X509_new"), "new certificate");
  }
  ossl::BnPtr bn(BN_bin2bn(t.SerialNumber.data(), static_cast<int>(t.SerialNumber.size()), nullptr));
  ASN1_INTEGER* serial = bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr) : nullptr;
  const bool serial_ok = serial != nullptr && X509_set_serialNumber(x.get(), serial) == 1;
  ASN1_INTEGER_free(serial);
  if (!serial_ok) return errors::Errorsf(ossl::SSLError("X509_set_serialNumber"), "serial number");

  X509_NAME* subject = X509_get_subject_name(x.get());
  // Attribute order of the subject: organisation, then common name.
  if (!AddNameEntry(subject, NID_organizationName, t.Organization) ||
      !AddNameEntry(subject, NID_commonName, t.CommonName)) {
    return errors::Errorsf(ossl::SSLError("X509_NAME_add_entry_by_NID"), "subject");
  }
  if (X509_set_issuer_name(x.get(), parent ? X509_get_subject_name(parent) : subject) != 1) {
    return errors::Errorsf(ossl::SSLError("X509_set_issuer_name"), "issuer");
  }
  if (!ASN1_TIME_set(X509_getm_notBefore(x.get()), t.NotBefore) ||
      !ASN1_TIME_set(X509_getm_notAfter(x.get()), t.NotAfter)) {
    return errors::Errorsf(ossl::SSLError("ASN1_TIME_set"), "validity");
  }
  if (X509_set_pubkey(x.get(), pub) != 1) return errors::Errorsf(ossl::SSLError("X509_set_pubkey"), "public key");
  TRY(AddExtensions(x.get(), t, parent));

  if (X509_sign(x.get(), signer, EVP_sha256()) <= 0) return errors::Errorsf(ossl::SSLError("X509_sign"), "sign");
  // The signing key must belong to the issuer.
  EVP_PKEY* issuer_key = parent ? X509_get0_pubkey(parent) : pub;
  if (issuer_key == nullptr || X509_verify(x.get(), issuer_key) != 1) {
    ERR_clear_error();
    return errors::Errorf("x509: provided PrivateKey doesn't match parent's PublicKey");
  }
  return ossl::CertDER(x.get());
}

}  // namespace

void SetClock(std::function<std::time_t()> now) { Clock() = std::move(now); }

errors::Result<CertTemplate> GetCertTemplate(std::string_view cn, std::string_view o, int years) {
  CertTemplate t = TRY(NewTemplate(cn, o));
  // One reading of the clock: a validity of zero ends exactly at its start.
  t.NotBefore = Now();
  t.NotAfter = AddYears(t.NotBefore, years);
  return t;
}

errors::Result<CertTemplate> GetCertTemplateDays(std::string_view cn, std::string_view o, int days) {
  CertTemplate t = TRY(NewTemplate(cn, o));
  t.NotBefore = Now();
  t.NotAfter = t.NotBefore + static_cast<std::time_t>(days) * 86400;
  return t;
}

errors::Result<CreatedCert> CreateCert(const CertTemplate& tmpl, const Certificate& parent, EVP_PKEY* pub,
                                       EVP_PKEY* signer) {
  auto der = SignCert(tmpl, parent.get(), pub, signer);
  if (!der) return errors::Errorsf(der.error(), "failed to create cert");
  auto cert = ossl::ParseCertDER(*der);
  if (!cert) return errors::Errorsf(cert.error(), "failed to parse cert");
  CreatedCert out;
  out.Cert = ossl::ShareCert(std::move(*cert));
  out.PEM = ossl::EncodePEM(kPEMCertificate, *der);
  if (out.PEM.empty()) return errors::Errorf("failed to encode pem cert");
  return out;
}

errors::Result<PrivateKey> GenerateKey() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (key == nullptr) return errors::Errorsf(ossl::SSLError("EVP_RSA_gen"), "generate rsa key");
  return ossl::ShareKey(ossl::PKeyPtr(key));
}

errors::Result<std::string> EncodeKeyPEM(EVP_PKEY* key) {
  auto der = TRY(ossl::PKCS1DER(key));
  std::string pem = ossl::EncodePEM(kPEMRSAPrivateKey, der);
  OPENSSL_cleanse(der.data(), der.size());
  if (pem.empty()) return errors::Errorf("pem: cannot encode key");
  return pem;
}

errors::Result<std::string> EncodeCertPEM(X509* cert) {
  auto der = TRY(ossl::CertDER(cert));
  std::string pem = ossl::EncodePEM(kPEMCertificate, der);
  if (pem.empty()) return errors::Errorf("pem: cannot encode certificate");
  return pem;
}

}  // namespace quorvel::tlsmanager
