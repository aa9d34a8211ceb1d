// The Z-report processors of file versions 0, 1 and 2: a drive's Z-report becomes the operator's
// Z-memory document and the acknowledgement the drive waits for. One procedure serves the
// three; what differs stands in the rows of `Versions` and in the two roads below.
//
// Versions 0 and 1 (the older applet's 159-byte signed Z-report info: version 0 the legacy
// file's Data, version 1 the file's Header):
//   `NewZReportInfoDecrypter` -> close time present -> open time present -> the request's
//   TerminalID equals the info's terminal id text byte for byte -> the drive's key on the
//   curve of KeyType -> `DecryptVerify` with DHkey's first 16 bytes -> `post2` / `post3`
//   document -> acknowledgement by applet version (below 0x0321 `MakeServerAckMessage`, from
//   0x0321 on `MakeServerAckMessageForZReport`, subject the info's Number): version 0 a
//   `LegacyFile` of Type 33, version 1 an `AckFile` {Status 0, Header terminal id + Number,
//   Body the frame, Tag the request's}.
// Version 2 (the 0400 applet's Z-report file, a TLV header):
//   `tlv::Decode` (nothing at all: "tvs size is 0") -> trace print of the leaves ->
//   `UnmarshalTLV` of the first top-level value (further values ignored) -> no unrecognized
//   tags -> the drive's key -> terminal id (a mismatch also logs a warning and, with a colon in
//   the client address, publishes "ip.stats") -> `DecryptVerify` -> `post20` document ->
//   `MakeServerAckMessageZReport0400` on the info's CloseTimeRaw -> `AckFile` {Status 0,
//   Header terminal id + CloseTimeRaw, Body the frame, Tag the request's}.
// A failing step follows the frame's failure protocol (frame/handler.h) with its row of the
// version's failure table; the failure acknowledgement carries no Tag. SeqNum is the close
// time's 8 packed bytes in lower-case hex. At debug level the document and a line feed are
// written to standard output.
//
// Secrets: DHkey and the AES key taken from it appear in no log line, report, error text or
// standard output; the hex of an older record refused for its size has the place of a register
// answer's clear cipher key zeroed (decoder0300::WithoutClearKey).
// Thread safety: no state; calls run concurrently (the frame calls one per message).
#pragma once

#include <array>
#include <string_view>

#include "orvane/bus/bus/records.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/processor/frame/entries.h"
#include "orvane/processor/frame/handler.h"

namespace orvane::zreport::handler {

namespace frame = ::orvane::processor::frame;
namespace bus = ::orvane::bus::bus;
namespace errors = ::orvane::common::lib::errors;

// What tells the three processors apart.
struct Version {
  int Number;                    // the file version, 0 .. 2
  std::string_view Subject;      // "zreport.encrypted.0"
  std::string_view Metric;       // "zreport0": counter label receipt_type and field "metric"
  std::string_view DocVersion;   // "Version" of the document: "2", "3", "20"
  std::string_view FileExt;      // "esz", "etz", "zr5"
};
const std::array<Version, 3>& Versions();

// The applet version from which the older acknowledgement is built reversed
// (`MakeServerAckMessageForZReport`).
inline constexpr std::uint16_t kReversedAckAppletVersion = 0x0321;

// The entry points ("HandleZReport" of the three services).
bus::ProcessLegacyFileResponse HandleZReport0(const frame::ProcessZReportHandler& h,
                                              const bus::ProcessLegacyFileRequest& req);
bus::ProcessFileResponse HandleZReport1(const frame::ProcessZReportHandler& h, const bus::ProcessFileRequest& req);
bus::ProcessFileResponse HandleZReport2(const frame::ProcessZReportHandler& h, const bus::ProcessFileRequest& req);

// Binds the subjects of the Z-report services.
errors::Result<void> Bind(frame::EntryPoints& e);

}  // namespace orvane::zreport::handler
