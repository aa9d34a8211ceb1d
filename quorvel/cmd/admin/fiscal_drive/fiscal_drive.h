// `admin fiscal-drive` (fd, "Fiscal drive commands") with its commands:
//
//   connect (hidden)  lends every local drive, one after another, to a remote-terminal server
//                     (a service of another machine running with card-access flavour 2) over
//                     mutual TLS with the client identity of a sealed access-key file, and
//                     answers the server's card requests until it closes the stream.
//   list (la)         prints every connected drive: factory id, reader, ATR and product name,
//                     fiscal applet version; with -t only the factory ids.
//
// The access-key password: --password, else (when standard input is a terminal) a prompt
// without echo, else, and for an empty entry, the key file's base name, which is what older
// installations use; the base name is announced by a warning line.
//
// Failures: the tools end with status 0 after per-drive failures (logged as warnings) and with
// status 1 after a fatal line ("remote registry address required", "key file path required",
// "failed to read fkey file: ", "failed to open fkey file: ", "failed to make tls
// certificate: ", "bad smartcard-api value", "failed to list smartcards: ").
//
// Thread safety: start-up registration from the main thread; the tools run on the main thread.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "orvane/common/lib/codec/factory_id.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/osfile/osfile.h"
#include "orvane/common/lib/smartcard/smartcard.h"
#include "orvane/common/lib/tlsman/conn.h"

namespace quorvel::cmd::admin::fiscal_drive {

namespace errors = ::orvane::common::lib::errors;

// Adds `fiscal-drive` and its two commands under `admin`.
void Add(CLI::App* admin);

struct ConnectOptions {
  std::string Address;
  std::string Key;
  std::string Password;
  bool HasPassword = false;
  unsigned LogLevel = 4;
  int SmartCardAPI = 0;
};

// The run step of `connect`; returns after the last drive (fatal lines end the process).
void RunConnect(ConnectOptions o);

// The key file's base name (osfile): the text after the last "/", trailing "/" ignored.
using ::orvane::common::lib::osfile::BaseName;

// The card holder's side of one link: answers the server's requests with `card` until the
// server ends the stream (success) or the stream fails (its error). A CPLC GET DATA without Le
// (80 CA 9F 7F or 00 CA 9F 7F, exactly four bytes) is answered with `factoryID` and 90 00
// without asking the card. Every response is written under a 60 s deadline; requests are
// awaited without one (the server speaks only when it needs the card).
class Client {
 public:
  Client(::orvane::common::lib::smartcard::Card& card, ::orvane::common::lib::tlsman::Conn& conn,
         const ::orvane::common::lib::codec::FactoryID& factoryID)
      : card_(card), conn_(conn), factoryID_(factoryID) {}
  errors::Result<> Serve();

 private:
  ::orvane::common::lib::smartcard::Card& card_;
  ::orvane::common::lib::tlsman::Conn& conn_;
  ::orvane::common::lib::codec::FactoryID factoryID_;
};

struct ListOptions {
  int SmartCardAPI = 0;
  bool FirstShortOutput = false;
  unsigned LogLevel = 4;
};

// The run step of `list`, printing to `out`.
void RunList(const ListOptions& o, std::FILE* out);

}  // namespace quorvel::cmd::admin::fiscal_drive
