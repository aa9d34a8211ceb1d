#include "orvane/common/lib/tlsman/tlsman.h"

namespace orvane::common::lib::tlsman {

namespace tlsmanager = ::quorvel::tlsmanager;

errors::Result<TLSManager> NewTLSManager(std::string_view dir) {
  if (dir.empty()) return errors::Errorf("tls dir value is empty");
  TRY(tlsmanager::NewTLSManager(dir), "failed to create dir: %v", dir);
  TLSManager m;
  m.tlsDir = std::string(dir);
  return m;
}

errors::Result<std::string> TLSManager::GetRootCertPEM() const {
  auto m = TRY(tlsmanager::NewTLSManager(tlsDir));
  return m->GetRootCertPEM();
}

errors::Result<X509KeyPair> TLSManager::GetServerX509KeyPair() const {
  auto m = TRY(tlsmanager::NewTLSManager(tlsDir));
  return m->GetServerX509KeyPair();
}

}  // namespace orvane::common::lib::tlsman
