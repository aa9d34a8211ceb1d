// The TLS directory as the remote-terminal server reads it: the authority certificate
// "root.crt" that every card holder's client certificate must chain to, and the listener's own
// credential "server.crt" / "server.key". The files are made by the `admin tls` commands
// through quorvel/tlsmanager, whose readers this package uses (one parser for both).
//
// Ownership: a `TLSManager` keeps nothing but the directory path; every call reads the files
// anew. Key bytes never reach an error text or a log line.
//
// Thread safety: the object is immutable after construction; calls may run on any thread.
#pragma once

#include <string>
#include <string_view>

#include "orvane/common/lib/errors/errors.h"
#include "quorvel/tlsmanager/tlsmanager.h"

namespace orvane::common::lib::tlsman {

namespace errors = ::orvane::common::lib::errors;

// The listener credential: certificate chain (leaf first) and the leaf's private key.
using X509KeyPair = ::quorvel::tlsmanager::X509KeyPair;

class TLSManager {
 public:
  // The bytes of "root.crt" in the directory; failure "error reading cert file %v" (path).
  errors::Result<std::string> GetRootCertPEM() const;
  // The credential from "server.crt" and "server.key": "error reading key file %v", "error
  // reading cert file %v", or "bad x509 key pair %v and %v" (key path, certificate path).
  errors::Result<X509KeyPair> GetServerX509KeyPair() const;

  const std::string& Dir() const { return tlsDir; }

 private:
  friend errors::Result<TLSManager> NewTLSManager(std::string_view dir);
  std::string tlsDir;
};

// The manager of `dir`. An empty name fails with "tls dir value is empty"; otherwise the
// directory and its missing parents are created with mode 0755 (failure wrapped with "failed
// to create dir: %v").
errors::Result<TLSManager> NewTLSManager(std::string_view dir);

}  // namespace orvane::common::lib::tlsman
