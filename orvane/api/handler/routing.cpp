/*
 * Answers which bus subject a device file goes to and hands out the package's metric families.
 * Both are built once, on first use, and a namespace-scope constant forces that use during static
 * initialisation. The routing table is copied from the bus package's route list into nested maps,
 * which lookups then only read. The metric accessors index an array of family pointers that was
 * resolved against a registry in one pass.
 */
#include "orvane/api/handler/routing.h"

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

namespace orvane::api::handler {

namespace bus = ::orvane::bus::bus;
namespace errors = ::orvane::common::lib::errors;

namespace {

struct MetricDef {
  metrics::Kind kind;
  const char* name;
  const char* help;
  std::vector<std::string> labels;
};

// In the order they are made and registered.
enum Vector { kProcessError, kFiles, kFMState, kSubject, kAppletVersion, kPendingLocks, kLockOps, kVectors };

// Rows are indexed by `Vector`, so their order must match the enum: swapping two rows would make
// an accessor return another metric's family. A missing row would still compile and leave a null
// name.
const std::array<MetricDef, kVectors>& Defs() {
  static const std::array<MetricDef, kVectors> d = {{
      {metrics::Kind::Counter, "request_process_error_count", "Request process error count", {"stage"}},
      {metrics::Kind::Counter, "request_files_count", "Request files count", {"type"}},
      {metrics::Kind::Counter, "fm_state_count", "FM state count", {"state"}},
      {metrics::Kind::Counter, "request_subject_count", "Request subject count", {"subject"}},
      {metrics::Kind::Counter, "request_applet_version_count", "Request applet version count", {"applet", "proto"}},
      {metrics::Kind::Gauge, "fm_pending_lock_states_count", "FM pending lock states count", {"type"}},
      {metrics::Kind::Counter, "fm_lock_state_op_count", "FM lock state operation count", {"op"}},
  }};
  return d;
}

errors::Result<metrics::Family*> Define(metrics::Registry& r, const MetricDef& d) {
  if (d.kind == metrics::Kind::Gauge) return r.Gauge(d.name, d.help, d.labels);
  return r.Counter(d.name, d.help, d.labels);
}

struct Vectors {
  std::array<metrics::Family*, kVectors> f{};
  Vectors() {
    for (std::size_t i = 0; i < kVectors; ++i) {
      auto r = Define(metrics::Registry::Default(), Defs()[i]);
      if (!r) r = Define(Unexported(), Defs()[i]);  // name taken in the default registry: count, unexported
      if (!r) std::abort();                          // a fresh registry refuses only a malformed definition
      f[i] = *r;
    }
  }
  static metrics::Registry& Unexported() {
    static auto* r = new metrics::Registry;  // never destroyed: updated by tasks until the process ends
    return *r;
  }
};

// The first call, whichever accessor makes it, defines all seven; later calls only read a pointer.
// kVectors is the count, not a valid argument.
metrics::Family& At(Vector v) {
  static const Vectors* all = new Vectors;  // never destroyed, as the default registry
  return *all->f[v];
}

// Should two routes share a type and version, the later one overwrites the earlier.
versionsOfTypes Build() {
  versionsOfTypes t;
  for (const bus::ProcessorRoute& r : bus::kProcessorRoutes) t[r.Type][r.Version] = r.Subject;
  return t;
}

// Program start: the vectors first, then the table.
[[maybe_unused]] const bool kAtStart = (At(kProcessError), RoutingTable(), true);

}  // namespace

const versionsOfTypes& RoutingTable() {
  static const versionsOfTypes t = Build();
  return t;
}

// Uses find rather than operator[], so a miss adds no row. Type 9 version 20 finds the row but no
// version, type 200 finds no row; both give none. The view points into the table's own string.
std::optional<std::string_view> LookupSubject(bus::FileType type, std::uint8_t version) {
  const auto& t = RoutingTable();
  const auto versions = t.find(type);
  if (versions == t.end()) return std::nullopt;
  const auto subject = versions->second.find(version);
  if (subject == versions->second.end()) return std::nullopt;
  return subject->second;
}

metrics::Family& RequestProcessErrorCount() { return At(kProcessError); }
metrics::Family& RequestFilesCount() { return At(kFiles); }
metrics::Family& FMStateCount() { return At(kFMState); }
metrics::Family& RequestSubjectCount() { return At(kSubject); }
metrics::Family& RequestAppletVersionCount() { return At(kAppletVersion); }
metrics::Family& FMPendingLockStatesCount() { return At(kPendingLocks); }
metrics::Family& FMLockStateOpCount() { return At(kLockOps); }

}  // namespace orvane::api::handler
