/*
 * Keeps labelled counters, gauges and histograms in memory and renders them as Prometheus text. A
 * registry checks each definition and hands out one family per name; callers then record through
 * the family pointer, which takes that family's lock and not the registry's. Rendering locks one
 * family after another, so the output is consistent within a family but not across families.
 * Recording calls that do not fit the family's kind or number of labels are dropped without an
 * error.
 */
#include "orvane/common/lib/metrics/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>

namespace orvane::common::lib::metrics {

namespace {

// A digit may not come first, so "1abc" fails while "a1" passes. A colon is accepted in metric
// names only, and a label name may not start with two underscores.
bool ValidName(std::string_view n, bool label) {
  if (n.empty()) return false;
  for (std::size_t i = 0; i < n.size(); ++i) {
    const char c = n[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (!label && c == ':');
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return !(label && n.starts_with("__"));
}

void AppendNumber(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    char buf[64];
    // Without a precision, `to_chars` writes the shortest text that reads back as the same double,
    // so 0.1 stays "0.1" and 45.0 becomes "45". It adds no terminating null, hence the append up
    // to `r.ptr`.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general);
    out.append(buf, r.ptr);
  }
}

// Help text: backslash and line feed escaped. Label value: also the double quote.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

void AppendLabels(std::string& out, const std::vector<std::string>& names, const std::vector<std::string>& values,
                  const std::string* le) {
  // A null `le` means the line is not a bucket line. With no labels either, the braces are left
  // out, as in "open_conns 3.5".
  if (names.empty() && !le) return;
  out += '{';
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ',';
    out += names[i];
    out += "=\"";
    // Names and values pair up by index. The recording methods check the count before they create
    // a series, which keeps this access in range.
    AppendEscaped(out, values[i], true);
    out += '"';
  }
  if (le) {
    if (!names.empty()) out += ',';
    out += "le=\"";
    out += *le;
    out += '"';
  }
  out += '}';
}

}  // namespace

double DurationSeconds(std::chrono::nanoseconds d) {
  // The cut to whole milliseconds comes before the division: 45000900 us becomes 45000 ms and then
  // 45.0, and 999999 ns becomes 0.
  return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) / 1000;
}

std::vector<double> DurationBuckets() {
  return {0.001, 0.005, 0.01, 0.025, 0.05, 0.075, 0.1, 0.25, 0.5, 0.75, 1, 2.5,
          5, 7.5, 10, 12.5, 15, 17.5, 20, 25, 30, 35, 40, 45};
}

std::vector<double> DefaultBuckets() { return {.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10}; }

Family::Family(std::string name, std::string help, Kind kind, std::vector<std::string> labels,
               std::vector<double> buckets)
    : name_(std::move(name)), help_(std::move(help)), kind_(kind), labels_(std::move(labels)), bounds_(std::move(buckets)) {}

Family::Series& Family::At(const std::vector<std::string>& label_values) {
  auto [it, made] = series_.try_emplace(label_values);
  // Sizes the bucket list once, when the series is made, so that `Observe` and `Render` can index
  // it by bound.
  if (made && kind_ == Kind::Histogram) it->second.buckets.assign(bounds_.size(), 0);
  return it->second;
}

// A call with the wrong number of label values is a programming error; it records nothing
// rather than export a malformed series.
void Family::Add(const std::vector<std::string>& lv, double v) {
  if (lv.size() != labels_.size() || kind_ == Kind::Histogram) return;
  // Written as a negated comparison so that NaN is refused too; once added, it would leave the
  // counter NaN for good. Adding 0 passes and creates the series, which then shows up in the
  // output with value 0.
  if (kind_ == Kind::Counter && !(v >= 0)) return;
  std::lock_guard g(mu_);
  At(lv).value += v;
}

void Family::Set(const std::vector<std::string>& lv, double v) {
  if (lv.size() != labels_.size() || kind_ != Kind::Gauge) return;
  std::lock_guard g(mu_);
  At(lv).value = v;
}

void Family::Observe(const std::vector<std::string>& lv, double v) {
  if (lv.size() != labels_.size() || kind_ != Kind::Histogram) return;
  std::lock_guard g(mu_);
  Series& s = At(lv);
  // Finds the first bound that is at least `v`, so a value equal to a bound belongs to that
  // bound's bucket. With bounds 0.1, 1 and 45, the value 0.1 gives index 0, 2 gives index 2, and
  // 100 gives index 3. That last index is past the end, so 100 is counted in `count` and `value`
  // alone.
  const auto i = std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin();
  if (static_cast<std::size_t>(i) < s.buckets.size()) ++s.buckets[i];
  ++s.count;
  s.value += v;
}

double Family::Value(const std::vector<std::string>& lv) const {
  std::lock_guard g(mu_);
  // Looks up without `At`, so that asking for an absent series does not create it.
  auto it = series_.find(lv);
  if (it == series_.end()) return 0;
  return kind_ == Kind::Histogram ? static_cast<double>(it->second.count) : it->second.value;
}

void Family::Render(std::string& out) const {
  std::lock_guard g(mu_);
  // A family without series writes nothing, not even its HELP and TYPE lines.
  if (series_.empty()) return;
  out += "# HELP " + name_ + ' ';
  AppendEscaped(out, help_, false);
  out += "\n# TYPE " + name_ + ' ';
  out += kind_ == Kind::Counter ? "counter" : kind_ == Kind::Gauge ? "gauge" : "histogram";
  out += '\n';
  for (const auto& [lv, s] : series_) {
    if (kind_ != Kind::Histogram) {
      out += name_;
      AppendLabels(out, labels_, lv, nullptr);
      out += ' ';
      AppendNumber(out, s.value);
      out += '\n';
      continue;
    }
    std::uint64_t cum = 0;
    // Runs one step past the last bound for the "+Inf" line. Stored buckets are separate counts
    // and are summed here: 1, 0, 1 with a total of 3 come out as 1, 1, 2, 3. The last figure comes
    // from `count`, which also covers values above every bound.
    for (std::size_t i = 0; i <= bounds_.size(); ++i) {
      std::string le;
      if (i < bounds_.size()) {
        cum += s.buckets[i];
        AppendNumber(le, bounds_[i]);
      } else {
        cum = s.count;
        le = "+Inf";
      }
      out += name_ + "_bucket";
      AppendLabels(out, labels_, lv, &le);
      out += ' ' + std::to_string(cum) + '\n';
    }
    out += name_ + "_sum";
    AppendLabels(out, labels_, lv, nullptr);
    out += ' ';
    AppendNumber(out, s.value);
    out += '\n' + name_ + "_count";
    AppendLabels(out, labels_, lv, nullptr);
    out += ' ' + std::to_string(s.count) + '\n';
  }
}

Family& MethodDuration() {
  // The static keeps the pointer, so the registry is searched on the first call only.
  static Family* f = [] {
    auto r = Registry::Default().Histogram("method_process_duration_seconds", "Metod process duration seconds", {"method"},
                                           DurationBuckets());
    if (!r) std::abort();  // the one definition of the name: cannot conflict
    return *r;
  }();
  return *f;
}

Registry& Registry::Default() {
  static Registry* r = new Registry;  // never destroyed: used by tasks until the process ends
  return *r;
}

errors::Result<Family*> Registry::Counter(std::string_view name, std::string_view help, std::vector<std::string> labels) {
  return Define(name, help, Kind::Counter, std::move(labels), {});
}

errors::Result<Family*> Registry::Gauge(std::string_view name, std::string_view help, std::vector<std::string> labels) {
  return Define(name, help, Kind::Gauge, std::move(labels), {});
}

errors::Result<Family*> Registry::Histogram(std::string_view name, std::string_view help, std::vector<std::string> labels,
                                            std::vector<double> buckets) {
  return Define(name, help, Kind::Histogram, std::move(labels), std::move(buckets));
}

errors::Result<Family*> Registry::Define(std::string_view name, std::string_view help, Kind kind,
                                         std::vector<std::string> labels, std::vector<double> buckets) {
  if (!ValidName(name, false)) return errors::Errorf("invalid metric name %q", name);
  // The views point into `labels`, so the set must not be used once `labels` has been moved into
  // the family.
  std::set<std::string_view> seen;
  for (const auto& l : labels) {
    if (!ValidName(l, true) || (kind == Kind::Histogram && l == "le") || !seen.insert(l).second) {
      return errors::Errorf("metric %s: invalid or repeated label name %q", name, l);
    }
  }
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    // The negated comparison refuses equal neighbours such as 0.5, 0.5. NaN has its own check
    // because the first bound has no neighbour to be compared with.
    if (std::isnan(buckets[i]) || (i > 0 && !(buckets[i] > buckets[i - 1]))) {
      return errors::Errorf("metric %s: buckets not strictly increasing", name);
    }
  }
  // Must come before the comparison with an existing family, so that bounds of 1, +Inf and of 1
  // alone define the same family.
  if (!buckets.empty() && std::isinf(buckets.back()) && buckets.back() > 0) buckets.pop_back();  // +Inf is implicit
  // One lock covers both search and insertion; otherwise two threads could each build a family for
  // the same new name.
  std::lock_guard g(mu_);
  if (auto it = families_.find(name); it != families_.end()) {
    const Family& f = *it->second;
    if (f.help_ != help || f.kind_ != kind || f.labels_ != labels || f.bounds_ != buckets) {
      return errors::Errorf("metric %s defined twice with different help, type, labels or buckets", name);
    }
    return it->second.get();
  }
  auto f = std::unique_ptr<Family>(new Family(std::string(name), std::string(help), kind, std::move(labels), std::move(buckets)));
  // Taken before the `unique_ptr` is moved into the map. The family itself stays where it is on
  // the heap, so the pointer holds as long as the registry.
  Family* p = f.get();
  families_.emplace(std::string(name), std::move(f));
  return p;
}

std::string Registry::Render() const {
  std::vector<const Family*> fs;
  {
    // Only pointers are collected under this lock, so definitions need not wait for the text to be
    // built. The pointers stay valid afterwards because families are not removed, and the map's
    // order sorts the output by name.
    std::lock_guard g(mu_);
    for (const auto& [n, f] : families_) fs.push_back(f.get());
  }
  std::string out;
  for (const Family* f : fs) f->Render(out);
  return out;
}

}  // namespace orvane::common::lib::metrics
