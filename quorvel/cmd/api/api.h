// The `api` command: runs the REST service for the POS application.
//
//   quorvel api [options] ConfigFile
//
// Start-up, in this order: the INI file, logging (level and output), the version lines, the
// device serial number SN, the card terminal settings (and the remote-terminal server for
// card-access flavour 2), USB power control, the receipt journal, the operator server
// addresses and the two exchange clients, the QR generator, the router with the API document
// and the 22 routes, the middlewares (request log, CORS, basic auth), the listener, then HTTP
// or mutual-TLS HTTPS until the process ends. Every start-up failure but the log file and the
// serial number is logged at fatal level and ends the process with status 1.
//
// Thread safety: start-up runs on the command's thread before anything is served.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "orvane/common/lib/errors/errors.h"

namespace quorvel::cmd::api {

// Registers `api` under the root.
void Add(CLI::App* root);

// Where the host's machine identity is read from, in order.
inline const std::vector<std::string> kMachineIDFiles = {"/var/lib/dbus/machine-id", "/etc/machine-id"};

// The device serial number: lower-case hex of HMAC-SHA256 keyed with the host's machine id (the
// trimmed content of the first of `files` that can be read and is not empty) over "Quorvel".
// Failure: that of the last file, "open <path>: <system text>" (osfile::ReadFile) or "machine
// id file %s is empty".
orvane::common::lib::errors::Result<std::string> SerialNumber(const std::vector<std::string>& files = kMachineIDFiles);

}  // namespace quorvel::cmd::api
