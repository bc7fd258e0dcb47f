/*
 * Builds the job series once, registers them, and turns the record calls into updates of them.
 * Recording is gated by one ready flag, so a value that arrives before Init has finished is
 * dropped. Run times pass through Seconds on their way to the histogram.
 */
#include "jobs/metrics/metrics.h"

namespace nta::jobs::metrics {

namespace m = nta::metrics;

// Concurrent callers wait in call_once until the first has finished, so the series are ready when
// Init returns, whichever call did the work.
void JobMetrics::Init(m::Registry& registry, std::string_view ns) {
  std::call_once(once_, [&] {
    std::string n(ns);
    std::string sub(kSubsystem);
    // Help texts are the published ones, spelling included: dashboards and alert rules
    // may match on them.
    m::HistogramOpts time_opts;
    time_opts.ns = n;
    time_opts.subsystem = sub;
    time_opts.name = "job_time";
    time_opts.help = "Histogram of job run time latencies by job nam";
    // The upper bounds double from 0.01 s to 0.01 * 2^14 = 163.84 s; a longer run is counted only
    // in the +Inf bucket.
    time_opts.buckets = m::ExponentialBuckets(0.01, 2, 15);
    // RecordTimeWithAction passes its values in this order, so the two must change together.
    job_time_ = m::NewHistogramVec(time_opts, {"job_name", "action"});
    job_runs_ = m::NewCounterVec(
        {n, sub, "job_runs", "Counter of each job's run count - incremented at start, to help track jobs that are stuck."},
        {"job_name"});
    // No job label: a user alert's name is the tenant's text.
    job_runs_skipped_ = m::NewCounter(
        {n, sub, "job_runs_skipped",
         "Counter of job runs skipped because they could not start in their turn (their organization's share of the "
         "workers was busy, or the queue was full)."});
    sync_object_count_ = m::NewGauge(
        {n, sub, "sync_object_count",
         "Number of objects in the sync storage bucket - may decrease is old archived items expire."});
    sync_object_processed_ =
        m::NewGauge({n, sub, "sync_object_processed", "Total nubmer of objects processed by time travel"});
    sync_error_count_ = m::NewCounter({n, sub, "sync_error_count", "Number of errors during time travel"});
    registry.MustRegister(job_time_);
    registry.MustRegister(job_runs_);
    registry.MustRegister(job_runs_skipped_);
    registry.MustRegister(sync_object_count_);
    registry.MustRegister(sync_object_processed_);
    registry.MustRegister(sync_error_count_);
    // Must stay last: the release store pairs with the acquire load in Ready(), so a thread that
    // sees true also sees the pointers set above.
    ready_.store(true, std::memory_order_release);
  });
}

// The cast truncates towards zero and the rest keeps the sign: 1500 ms gives 1 + 500000000 / 1e9 =
// 1.5, and -1500 ms gives -1.5.
double Seconds(std::chrono::nanoseconds d) {
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
}

void JobMetrics::RecordTime(std::string_view job_name, std::chrono::nanoseconds d) {
  RecordTimeWithAction(job_name, "", d);
}

void JobMetrics::RecordTimeWithAction(std::string_view job_name, std::string_view action,
                                      std::chrono::nanoseconds d) {
  if (!Ready()) return;
  job_time_->WithLabelValues({job_name, action}).Observe(Seconds(d));
}

void JobMetrics::RecordJobRun(std::string_view job_name) {
  if (!Ready()) return;
  job_runs_->WithLabelValues({job_name}).Inc();
}

void JobMetrics::RecordSkippedRun() {
  if (!Ready()) return;
  // The series has no labels, so it is reached through Get instead of WithLabelValues.
  m::Get(*job_runs_skipped_).Inc();
}

void JobMetrics::RecordObjectStorageFileCount(double count) {
  if (!Ready()) return;
  // Replaces the last count, so the value can also fall.
  m::Get(*sync_object_count_).Set(count);
}

void JobMetrics::RecordObjectStorageFiles(double n) {
  if (!Ready()) return;
  // Only ever increased, though exposed as a gauge.
  if (n > 0) m::Get(*sync_object_processed_).Add(n);
}

void JobMetrics::RecordObjectStorageSyncErrors(double n) {
  if (!Ready()) return;
  m::Get(*sync_error_count_).Add(n);
}

}  // namespace nta::jobs::metrics
