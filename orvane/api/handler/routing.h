// The processor routing table of the operator API service and its seven metric vectors.
//
// Routing: every device file goes to the processor service of its kind and format, one bus
// subject per (file type, file version). The table is fixed:
//
//   type 1 (full)      versions 1, 5..10  "receipt.encrypted.full.<v>";  20  "receipt.encrypted.purchase.20"
//   type 4 (advance)   versions 1, 5..10  "receipt.plain.advance.<v>";   20  "receipt.encrypted.advance.20"
//   type 5 (credit)    versions 1, 5..10  "receipt.plain.credit.<v>";    20  "receipt.encrypted.credit.20"
//   type 9 (lost)      versions 1, 5..10  "receipt.plain.lost.<v>"
//   type 2 (Z-report)  versions 1, 2      "zreport.encrypted.<v>"
//   type 3 (short)     versions 1, 2      "receipt.encrypted.short.<v>"
//
// (<v> in decimal; 35 subjects.) Every other pair has no subject, the fiscal-sign query (200)
// and the sync state (201) included: request handling answers those itself.
//
// Metrics: the seven vectors are defined in the process's default registry at program start
// (before `main`), so every metrics endpoint of the process exports them from the first
// scrape on. Should a name already be taken there by another definition, that vector counts in
// a registry of this package instead and is not exported.
//
// Lifetime: the table and the vectors live for the process. Thread safety: the table is built
// before its first use and only read afterwards; the vectors may be updated from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "orvane/bus/bus/records.h"
#include "orvane/bus/bus/subjects.h"
#include "orvane/common/lib/metrics/metrics.h"

namespace orvane::api::handler {

namespace metrics = ::orvane::common::lib::metrics;

// File type -> file version -> processor subject.
using versionsOfTypes = std::map<::orvane::bus::bus::FileType, std::map<std::uint8_t, std::string>>;

// The one routing table of the process.
const versionsOfTypes& RoutingTable();

// The processor subject of a file; none when its type has no row or its version no entry.
std::optional<std::string_view> LookupSubject(::orvane::bus::bus::FileType type, std::uint8_t version);

// "request_process_error_count" (counter), label "stage": "process", "save".
metrics::Family& RequestProcessErrorCount();
// "request_files_count" (counter), label "type": "query", "sync-state", "receipt".
metrics::Family& RequestFilesCount();
// "fm_state_count" (counter), label "state": "locked", "unknown".
metrics::Family& FMStateCount();
// "request_subject_count" (counter), label "subject": a routing subject or "n/a".
metrics::Family& RequestSubjectCount();
// "request_applet_version_count" (counter), labels "applet" (four lower-case hex digits) and
// "proto" (the message format in decimal).
metrics::Family& RequestAppletVersionCount();
// "fm_pending_lock_states_count" (gauge), label "type": "lock-state", "pos-unlock".
metrics::Family& FMPendingLockStatesCount();
// "fm_lock_state_op_count" (counter), label "op": "set-lock", "set-unlock", "unset", "pos-unlock".
metrics::Family& FMLockStateOpCount();

}  // namespace orvane::api::handler
