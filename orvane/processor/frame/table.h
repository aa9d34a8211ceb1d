// The fourteen processor services as data: one row per service (what it decodes and encodes,
// how its handler record is made, whether it always answers "ping") and one row per subject
// (the callback, its method label and the handler entry point it calls), in the order each
// service subscribes them. The frame (app.h) serves any service from these rows alone; the
// pipelines only supply the entry points (entries.h).
//
// Thread safety: the tables are constant.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace orvane::processor::frame {

// The fourteen services, in the order of the service tables.
enum class Service : std::uint8_t {
  FullReceipt4,
  FullReceipt5,
  FullReceipt6,
  FullReceipt7,
  FullReceipt8,
  FullReceipt9,
  FullReceipt10,
  FullReceipt20,
  ShortReceipt0,
  ShortReceipt1,
  ShortReceipt2,
  ZReport0,
  ZReport1,
  ZReport2,
};
inline constexpr int kServiceCount = 14;

// The request and response records a service works on.
enum class Records : std::uint8_t {
  File,    // `ProcessFileRequest` in, `ProcessFileResponse` out
  Legacy,  // `ProcessLegacyFileRequest` in, `ProcessLegacyFileResponse` out
};

// Which constructor makes the service's per-message handler record (handler.h).
enum class Constructor : std::uint8_t { ProcessReceiptHandler, ProcessZReportHandler };

struct ServiceRow {
  frame::Service Service;
  std::string_view Name;  // "full-receipt4"
  frame::Records Records;
  frame::Constructor Constructor;
  // Answers "ping" whatever the service's `Pingable` says.
  bool AlwaysPing;
};

struct SubjectRow {
  frame::Service Service;
  std::string_view Subject;   // "receipt.encrypted.full.1"
  std::string_view Callback;  // "processFullReceiptMsg"
  std::string_view Method;    // the duration histogram's "method" label, "process-full-receipt4"
  std::string_view Entry;     // the handler entry point, "HandleFullReceipt"
};

// Every service, in the order of `Service`.
std::span<const ServiceRow> Services();
const ServiceRow& ServiceOf(Service s);
// "full-receipt4" and so on.
std::string_view Name(Service s);

// Every subject of every service (37), grouped by service in the order of `Service`, each
// service's subjects in the order it subscribes them.
std::span<const SubjectRow> Subjects();
// The rows of one service, in subscription order.
std::span<const SubjectRow> SubjectsOf(Service s);
// The row of a subject; null when no service subscribes it.
const SubjectRow* FindSubject(std::string_view subject);

}  // namespace orvane::processor::frame
