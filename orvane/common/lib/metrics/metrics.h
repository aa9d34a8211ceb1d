// Process-wide metrics: counters, gauges and histograms with labels, rendered in the
// Prometheus text exposition format (version 0.0.4).
//
// One family per metric name: the first definition of a name in the process makes the family
// with its help text, kind, label names and buckets; every later definition with the same
// values yields that same family, so every user's label values are exported at every endpoint.
// A later definition that differs in any of them is a programming error and fails.
//
// Ownership: families live as long as their registry; `Default()` lives for the process.
// Thread safety: every operation may be called from any thread at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/common/lib/errors/errors.h"

namespace orvane::common::lib::metrics {

namespace errors = ::orvane::common::lib::errors;

enum class Kind { Counter, Gauge, Histogram };

// A duration in seconds as the services observe it: cut to whole milliseconds, divided by 1000.
double DurationSeconds(std::chrono::nanoseconds d);

// One metric family: a name, a help text, label names and, per label-value tuple, one series.
class Family {
 public:
  const std::string& Name() const { return name_; }
  Kind kind() const { return kind_; }

  // Counter: adds v (v >= 0; a negative v is ignored). Gauge: adds v.
  void Add(const std::vector<std::string>& label_values, double v);
  void Inc(const std::vector<std::string>& label_values) { Add(label_values, 1); }
  // Gauge only: sets the value.
  void Set(const std::vector<std::string>& label_values, double v);
  // Histogram only: counts v into every bucket whose upper bound is >= v.
  void Observe(const std::vector<std::string>& label_values, double v);
  void ObserveDuration(const std::vector<std::string>& label_values, std::chrono::nanoseconds d) {
    Observe(label_values, DurationSeconds(d));
  }

  // The series' current value (counter, gauge) or observation count (histogram); 0 when absent.
  double Value(const std::vector<std::string>& label_values) const;

 private:
  friend class Registry;
  struct Series {
    double value = 0;                    // counter, gauge; histogram: the sum
    std::uint64_t count = 0;             // histogram
    std::vector<std::uint64_t> buckets;  // histogram, per bound, not cumulative
  };
  Family(std::string name, std::string help, Kind kind, std::vector<std::string> labels,
         std::vector<double> buckets);
  Series& At(const std::vector<std::string>& label_values);  // mu_ held
  void Render(std::string& out) const;

  const std::string name_, help_;
  const Kind kind_;
  const std::vector<std::string> labels_;
  const std::vector<double> bounds_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, Series> series_;
};

class Registry {
 public:
  // The process's registry.
  static Registry& Default();

  // Defines or finds the family of `name`. Fails when the name is not a valid metric name,
  // a label name is invalid or repeated, the buckets are not strictly increasing, or the
  // family exists with another help text, kind, label set or buckets.
  errors::Result<Family*> Counter(std::string_view name, std::string_view help, std::vector<std::string> labels = {});
  errors::Result<Family*> Gauge(std::string_view name, std::string_view help, std::vector<std::string> labels = {});
  errors::Result<Family*> Histogram(std::string_view name, std::string_view help, std::vector<std::string> labels,
                                    std::vector<double> buckets);

  // Every family, sorted by name, in the text exposition format.
  std::string Render() const;

 private:
  errors::Result<Family*> Define(std::string_view name, std::string_view help, Kind kind,
                                 std::vector<std::string> labels, std::vector<double> buckets);
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Family>, std::less<>> families_;
};

// The 24 upper bounds of every duration histogram of the operator services, in seconds: 1 ms to 45 s.
std::vector<double> DurationBuckets();

// "method_process_duration_seconds" of the default registry: the duration histogram that every
// operator service observes, label "method", 24 bounds from 1 ms to 45 s. Defined here only, so
// every service of the process shares it.
Family& MethodDuration();

// The Prometheus client's default buckets: .005 .01 .025 .05 .1 .25 .5 1 2.5 5 10.
std::vector<double> DefaultBuckets();

}  // namespace orvane::common::lib::metrics
