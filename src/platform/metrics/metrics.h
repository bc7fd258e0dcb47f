// Prometheus-style metrics: counters, gauges and histograms, plain or as vectors over
// label names, a registry, and the text exposition format 0.0.4.
//
// Metric values are safe for concurrent use. A metric registered twice under one name
// is a programming error: Register reports it, MustRegister ends the process.
#pragma once

#include <atomic>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/error/error.h"

namespace nta::metrics {

// namespace_subsystem_name, empty parts left out.
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name);

// count upper bounds: start, start*factor, ... (the +Inf bucket is implicit).
std::vector<double> ExponentialBuckets(double start, double factor, int count);

// A float64 as Prometheus writes it: Go's shortest %g form, "+Inf", "-Inf", "NaN".
std::string FormatValue(double v);

struct Opts {
  std::string ns;
  std::string subsystem;
  std::string name;
  std::string help;
};

struct HistogramOpts : Opts {
  std::vector<double> buckets;
};

class Counter {
 public:
  void Inc() { Add(1); }
  // Negative amounts are ignored: a counter only goes up.
  void Add(double v);
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  void Add(double v);
  void Sub(double v) { Add(-v); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Histogram {
 public:
  explicit Histogram(std::vector<double> upper_bounds);
  void Observe(double v);

  struct Snapshot {
    std::vector<double> upper_bounds;
    std::vector<uint64_t> cumulative;  // one per bound, then the +Inf total
    double sum = 0;
    uint64_t count = 0;
  };
  Snapshot Snap() const;

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // bounds_.size() + 1
  std::atomic<double> sum_{0};
  std::atomic<uint64_t> count_{0};
};

// Something the registry can expose.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual const std::string& Name() const = 0;
  // Appends the family's HELP, TYPE and sample lines.
  virtual void Write(std::string& out) const = 0;
};

// A metric family over fixed label names; children are made on first use.
template <typename T>
class Vec : public Collector {
 public:
  Vec(std::string fq_name, std::string help, std::vector<std::string> labels, std::string type,
      std::vector<double> buckets = {});

  // The child for these label values (one per label name, in order); throws
  // std::invalid_argument on a wrong count.
  T& WithLabelValues(std::initializer_list<std::string_view> values);
  T& WithLabelValues(const std::vector<std::string>& values);

  const std::string& Name() const override { return name_; }
  void Write(std::string& out) const override;
  const std::vector<std::string>& LabelNames() const { return labels_; }
  size_t Size() const;

 private:
  template <typename It>
  T& Child(It begin, It end, size_t n);

  struct Entry {
    std::vector<std::string> values;
    std::unique_ptr<T> metric;
  };
  std::string name_, help_, type_;
  std::vector<std::string> labels_;
  std::vector<double> buckets_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> children_;
};

using CounterVec = Vec<Counter>;
using GaugeVec = Vec<Gauge>;
using HistogramVec = Vec<Histogram>;

std::shared_ptr<CounterVec> NewCounterVec(const Opts& opts, std::vector<std::string> labels);
std::shared_ptr<GaugeVec> NewGaugeVec(const Opts& opts, std::vector<std::string> labels);
std::shared_ptr<HistogramVec> NewHistogramVec(const HistogramOpts& opts, std::vector<std::string> labels);
// Metrics without labels are vectors with no label names; `Get()` gives the metric.
std::shared_ptr<CounterVec> NewCounter(const Opts& opts);
std::shared_ptr<GaugeVec> NewGauge(const Opts& opts);
std::shared_ptr<HistogramVec> NewHistogram(const HistogramOpts& opts);
template <typename T>
T& Get(Vec<T>& v) {
  return v.WithLabelValues({});
}

class Registry {
 public:
  // Fails when a collector with the same name is registered already.
  Status Register(std::shared_ptr<Collector> c);
  // Same, ending the process on failure.
  void MustRegister(std::shared_ptr<Collector> c);
  bool Unregister(const std::string& name);
  // Every family, sorted by name, in the text format 0.0.4.
  std::string Expose() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
};

// The process-wide registry.
Registry& DefaultRegistry();

// Content type of Expose()'s text.
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace nta::metrics
