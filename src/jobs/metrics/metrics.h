// The jobs' Prometheus series: run times and run counts of the jobs, and the three
// series of the archive re-index job.
//
// The composition root owns one JobMetrics and hands it to the jobs; Init registers
// the series on the registry it is given, once per object.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/metrics/metrics.h"

namespace nta::jobs::metrics {

inline constexpr std::string_view kSubsystem = "jobs";

class JobMetrics {
 public:
  JobMetrics() = default;
  JobMetrics(const JobMetrics&) = delete;
  JobMetrics& operator=(const JobMetrics&) = delete;

  // Creates the six series under `ns` and registers them on `registry`. Only the first
  // call does anything: a later one, whatever its namespace or registry, leaves the
  // first names in place. A name taken already on the registry ends the process, as
  // any duplicate registration does.
  void Init(nta::metrics::Registry& registry, std::string_view ns);
  bool Initialised() const { return ready_.load(std::memory_order_acquire); }

  // Observes `d` in job_time under the job name and action (RecordTime: empty action).
  void RecordTime(std::string_view job_name, std::chrono::nanoseconds d);
  void RecordTimeWithAction(std::string_view job_name, std::string_view action, std::chrono::nanoseconds d);
  // Adds 1 to job_runs of the job.
  void RecordJobRun(std::string_view job_name);
  // Adds 1 to job_runs_skipped: a run that could not start in its turn.
  void RecordSkippedRun();
  // Sets sync_object_count.
  void RecordObjectStorageFileCount(double count);
  // Adds n to sync_object_processed.
  void RecordObjectStorageFiles(double n);
  // Adds n to sync_error_count.
  void RecordObjectStorageSyncErrors(double n);

  // The series; null before Init.
  std::shared_ptr<nta::metrics::HistogramVec> JobTime() const { return Ready() ? job_time_ : nullptr; }
  std::shared_ptr<nta::metrics::CounterVec> JobRuns() const { return Ready() ? job_runs_ : nullptr; }

 private:
  // Recording before Init is a wiring fault; it is dropped rather than crashing a job.
  bool Ready() const { return ready_.load(std::memory_order_acquire); }

  std::once_flag once_;
  std::atomic<bool> ready_{false};
  std::shared_ptr<nta::metrics::HistogramVec> job_time_;
  std::shared_ptr<nta::metrics::CounterVec> job_runs_;
  std::shared_ptr<nta::metrics::CounterVec> job_runs_skipped_;
  std::shared_ptr<nta::metrics::GaugeVec> sync_object_count_;
  std::shared_ptr<nta::metrics::GaugeVec> sync_object_processed_;
  std::shared_ptr<nta::metrics::CounterVec> sync_error_count_;
};

// Seconds of a duration: whole seconds plus the remaining nanoseconds / 1e9.
double Seconds(std::chrono::nanoseconds d);

}  // namespace nta::jobs::metrics
