// `admin tls` ("Manage TLS keys and certificates") with its commands `root` (rt), `server`
// (srv) and `client` (cl), which create the certificate authority, the service's server
// certificate and password-protected client bundles in a TLS directory.
//
// Certificates are printed on standard output; keys and passwords never are. Existing files are
// never overwritten. Status 1 for a refused argument and for any failure to create the
// directory, load the authority, generate or save; "already exist" / "do not exsit" and the
// password warnings end with status 0.
#pragma once

#include <CLI/CLI.hpp>

namespace quorvel::cmd::admin::tls {

// Adds `tls` and its three commands under `admin`.
void Add(CLI::App* admin);

}  // namespace quorvel::cmd::admin::tls
