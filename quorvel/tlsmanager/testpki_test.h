// Test helper: a TLS directory made with the service's TLS manager (what `admin tls root` and
// `admin tls server` write) and card-holder identities sealed in access-key files, made once
// per test process in a fresh temporary directory.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "orvane/common/lib/testenv/testenv.h"
#include "quorvel/tlsmanager/akey.h"
#include "quorvel/tlsmanager/tlsmanager.h"

namespace quorvel::tlsmanager::testing {

// A client identity: its PEM texts and the access-key file holding them.
struct Identity {
  std::string CACert;
  std::string Cert;
  std::string Key;
  std::string AKeyPath;  // sealed under its own base name
};

struct PKI {
  std::string Dir;         // the temporary directory
  std::string TLSDir;      // root.crt, root.key, server.crt (localhost, 127.0.0.1), server.key
  std::string OtherTLSDir; // another authority with its own server
  Identity Client;         // issued by the authority of TLSDir
  Identity Foreign;        // issued by the other authority
};

inline Identity MakeIdentity(quorvel::tlsmanager::TLSManager& m, const std::string& path, const std::string& cn) {
  namespace tm = quorvel::tlsmanager;
  auto ca = m.LoadRootCertKey().value();
  const std::string name = path.substr(path.rfind('/') + 1);
  ::testing::internal::CaptureStdout();  // the manager prints the new certificate
  auto file = m.GenerateTlsClientAKey(ca.Cert, ca.Key, cn, "Card holders", 1, name);
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(file.has_value());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file->data()),
                                              static_cast<std::streamsize>(file->size()));
  auto blocks = tm::AKeyDecrypt(name, *file).value();
  return Identity{blocks.CACert, blocks.ClientCert, blocks.ClientKey, path};
}

inline void MakeAuthority(const std::string& dir, const std::string& cn) {
  auto m = quorvel::tlsmanager::NewTLSManager(dir).value();
  auto root = m->GenerateTlsRoot(cn, "Quorvel", 1).value();
  ASSERT_TRUE(m->SaveRootCertKey(root.Cert, root.Key).has_value());
  auto ca = m->LoadRootCertKey().value();
  auto server = m->GenerateTlsServer(ca.Cert, ca.Key, "localhost", "Quorvel", 1, {"localhost"}, {"127.0.0.1"}).value();
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(m->SaveServerCertKey(server.Cert, server.Key).has_value());
  ::testing::internal::GetCapturedStdout();
}

// Made on first use; lives for the process.
inline const PKI& TestPKI() {
  static const PKI pki = [] {
    PKI p;
    const std::string t = ::orvane::common::lib::testenv::ScratchDir("tlsman_pki");
    p.Dir = t;
    p.TLSDir = t + "/tls";
    p.OtherTLSDir = t + "/other";
    MakeAuthority(p.TLSDir, "Quorvel Test Root");
    MakeAuthority(p.OtherTLSDir, "Other Root");
    auto m = quorvel::tlsmanager::NewTLSManager(p.TLSDir).value();
    p.Client = MakeIdentity(*m, t + "/holder.akey", "card holder");
    auto o = quorvel::tlsmanager::NewTLSManager(p.OtherTLSDir).value();
    p.Foreign = MakeIdentity(*o, t + "/foreign.akey", "stranger");
    return p;
  }();
  return pki;
}

}  // namespace quorvel::tlsmanager::testing
