/*
 * Checks the job series through the text the registry exposes, which is what dashboards and alert
 * rules depend on. Each test has its own JobMetrics, because Init takes effect once per object.
 * The tests cover the published names and values, a repeated Init, and recording without Init.
 */
#include "jobs/metrics/metrics.h"

#include <gtest/gtest.h>

namespace nta::jobs::metrics {
namespace {

// The newline ties the match to the end of a line, so an expected value of 7 does not match 70.
bool Has(const std::string& text, const std::string& line) { return text.find(line + "\n") != std::string::npos; }

TEST(JobMetrics, SeriesNamesHelpTextsAndKinds) {
  nta::metrics::Registry registry;
  JobMetrics m;
  m.Init(registry, "nta");
  m.RecordJobRun("timetravel");
  // 200 s lies above the largest finite bound, so it shows in +Inf alone.
  m.RecordTimeWithAction("timetravel", "total", std::chrono::seconds(200));
  m.RecordTime("autogrouping", std::chrono::milliseconds(1500));
  m.RecordObjectStorageFileCount(7);
  m.RecordObjectStorageFiles(2);
  m.RecordObjectStorageFiles(3);
  m.RecordObjectStorageSyncErrors(1);
  std::string text = registry.Expose();
  EXPECT_TRUE(Has(text, "# HELP nta_jobs_sync_object_count Number of objects in the sync storage bucket - may "
                        "decrease is old archived items expire."));
  EXPECT_TRUE(Has(text, "# TYPE nta_jobs_sync_object_processed gauge"));
  EXPECT_TRUE(Has(text, "# HELP nta_jobs_sync_object_processed Total nubmer of objects processed by time travel"));
  EXPECT_TRUE(Has(text, "# HELP nta_jobs_job_time Histogram of job run time latencies by job nam"));
  EXPECT_TRUE(Has(text, "# TYPE nta_jobs_job_time histogram"));
  EXPECT_TRUE(Has(text, "# TYPE nta_jobs_job_runs counter"));
  EXPECT_TRUE(Has(text, "# TYPE nta_jobs_sync_error_count counter"));
  EXPECT_TRUE(Has(text, "nta_jobs_job_runs{job_name=\"timetravel\"} 1"));
  EXPECT_TRUE(Has(text, "nta_jobs_sync_object_count 7"));
  EXPECT_TRUE(Has(text, "nta_jobs_sync_object_processed 5"));
  EXPECT_TRUE(Has(text, "nta_jobs_sync_error_count 1"));
  // 15 doubling buckets from 0.01: the largest finite bound is 163.84 s.
  EXPECT_TRUE(Has(text, "nta_jobs_job_time_bucket{job_name=\"timetravel\",action=\"total\",le=\"163.84\"} 0"));
  EXPECT_TRUE(Has(text, "nta_jobs_job_time_bucket{job_name=\"timetravel\",action=\"total\",le=\"+Inf\"} 1"));
  // 1.5 s falls between the bounds 1.28 and 2.56, so 2.56 is the first bucket to count it. The
  // empty action is still written as a label.
  EXPECT_TRUE(Has(text, "nta_jobs_job_time_bucket{job_name=\"autogrouping\",action=\"\",le=\"2.56\"} 1"));
  EXPECT_TRUE(Has(text, "nta_jobs_job_time_sum{job_name=\"autogrouping\",action=\"\"} 1.5"));
}

TEST(JobMetrics, SecondInitRegistersNothing) {
  nta::metrics::Registry registry;
  JobMetrics m;
  m.Init(registry, "first");
  m.RecordJobRun("x");
  std::string before = registry.Expose();
  // The new names would not clash with the registered ones, so it is the once-only rule that keeps
  // them out.
  m.Init(registry, "second");
  EXPECT_EQ(registry.Expose(), before);
  EXPECT_EQ(before.find("second_"), std::string::npos);
  EXPECT_NE(before.find("first_jobs_job_runs"), std::string::npos);
}

// The series pointers are still null here; the ready check keeps the record calls from using them.
TEST(JobMetrics, RecordingBeforeInitIsDropped) {
  JobMetrics m;
  m.RecordJobRun("x");
  m.RecordObjectStorageFiles(1);
  EXPECT_FALSE(m.Initialised());
  EXPECT_EQ(m.JobRuns(), nullptr);
}

}  // namespace
}  // namespace nta::jobs::metrics
