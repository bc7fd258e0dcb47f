// Archive re-index throughput and memory: objects written straight into the S3 test
// server, re-indexed into the search stand-in with one worker and with ten.
//
// Needs NTA_TEST_S3 and NTA_TEST_REDIS (scripts/services) and NTA_SOURCE_DIR (for the
// stand-in). NTA_BENCH_OBJECTS sets the large count (default 20000); the one-worker run
// re-indexes a tenth of it, the memory baseline a quarter.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "backends/elasticsearch/elasticsearch.h"
#include "backends/objectstorage/objectstorage.h"
#include "configmanager/manager.h"
#include "jobs/metrics/metrics.h"
#include "jobs/objectstorage_sync/objectstorage_sync.h"
#include "kv/noop.h"
#include "kv/redis.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "testing/standin.h"

extern char** environ;

namespace {

using namespace nta;
using Clock = std::chrono::steady_clock;

// The first two fields of statm are total and resident size in pages; with 4096-byte pages the
// factor is 4, so 2560 resident pages give 10240 KiB. An unreadable file gives 0.
long RSSKiB() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct RunFigures {
  double seconds = 0;
  double per_second = 0;
  long rss_growth_kib = 0;
  int extensions = 0;
  double longest_gap = 0;
  bool ok = false;
};

// What the steps share. main must set manager, archive, es and os before the first Fill, and os
// must be the configuration the archive was opened with, because Fill derives its bucket names
// from it.
struct Bench {
  configmanager::ConfigManager manager;
  std::shared_ptr<backends::objectstorage::ObjectStorageBackendContext> archive;
  std::shared_ptr<backends::elasticsearch::ESIngestionContext> es;
  std::shared_ptr<jobs::metrics::JobMetrics> metrics = std::make_shared<jobs::metrics::JobMetrics>();
  metrics::Registry registry;
  types::UUID app = types::NewUUID();
  config::ObjectStorageBackendConfig os;

  // Writes `n` whole fact sets (one per node) and one report after any limit.
  bool Fill(const types::ID& org, const types::ID& region, int n) {
    // Reaches the store beneath the archive, so that objects can be written directly under names
    // and timestamps chosen here.
    auto* a = dynamic_cast<backends::objectstorage::Archive*>(archive.get());
    auto facts = *config::BuildBucketName(app, org, region, "fact", os);
    auto reports = *config::BuildBucketName(app, org, region, "report", os);
    if (!clients::objectstorage::WriteCompressed(a->Store(), Context::Background(), reports,
                                                 "7258118400_report_later.json.gz", "{}", false))
      return false;
    // Shared by the 16 writers: `next` hands each index to exactly one of them, and each stops at
    // its first index of n or more.
    std::atomic<int> next{0}, failed{0};
    std::vector<std::jthread> writers;
    for (int w = 0; w < 16; ++w) {
      writers.emplace_back([&] {
        for (int i = next++; i < n; i = next++) {
          // One second per node gives distinct, increasing names: node 7 becomes
          // 1700000007_fact_node7.json.gz. The name holds whole seconds, while the document's
          // timestamp also carries the 250 ms.
          int64_t unix = 1700000000 + i;
          std::string certname = "node" + std::to_string(i);
          json::Value values = json::Value::object();
          // Values differ between neighbouring nodes: fact_3 of node 7 is value-10.
          for (int f = 0; f < 20; ++f) values["fact_" + std::to_string(f)] = "value-" + std::to_string(i + f);
          json::Value doc = {{"certname", certname},
                             {"producer_timestamp", time::Time::FromUnix(unix, 250000000).FormatMillis()},
                             {"values", values}};
          std::string name = std::to_string(unix) + "_fact_" + certname + ".json.gz";
          if (!clients::objectstorage::WriteCompressed(a->Store(), Context::Background(), facts, name,
                                                       json::Encode(doc), false))
            ++failed;
        }
      });
    }
    // Destroying the jthreads joins them, so the failure count below is final and no writer still
    // uses the locals it captured by reference.
    writers.clear();
    return failed.load() == 0;
  }

  // Re-indexes one filled region and measures it. `ok` demands exactly n documents, so the late
  // report written by Fill must not be among those counted.
  RunFigures Run(const types::ID& org, const types::ID& region, int n, int workers) {
    RunFigures r;
    jobs::objectstorage_sync::Options opts;
    opts.workers = workers;
    std::mutex mu;
    auto last = Clock::now();
    // Guarded by a mutex because the callback may run on another thread than this one. Its flag is
    // ignored: a call counts as an extension whatever the value.
    opts.on_extend = [&](bool) {
      std::lock_guard lk(mu);
      auto now = Clock::now();
      r.longest_gap = std::max(r.longest_gap, std::chrono::duration<double>(now - last).count());
      last = now;
      ++r.extensions;
    };
    auto kv = *kv::InitRedisKVStore(std::getenv("NTA_TEST_REDIS"), "");
    jobs::objectstorage_sync::ObjectStorageSyncJob job(manager, metrics, time::Time::Now(), es, archive, kv, opts);
    long base = RSSKiB();
    // Starts at the base, so the growth can't come out negative.
    std::atomic<long> peak{base};
    std::atomic<bool> done{false};
    // Samples every 20 ms, so a shorter spike can be missed. This thread alone writes `peak` while
    // the job runs, which is why a plain compare and store is enough.
    std::jthread sampler([&] {
      while (!done) {
        long now = RSSKiB();
        if (now > peak) peak = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    auto t0 = Clock::now();
    // Restarts the gap clock, so the setup above doesn't count towards the first gap.
    last = t0;
    auto st = job.RunObjectStorageSyncJob(Context::Background(), org, region);
    // Read before the sampler is joined, as its last sleep would otherwise add up to 20 ms.
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // Must come before the join: the sampler's loop watches this flag and would never end without
    // it.
    done = true;
    sampler.join();
    {
      std::lock_guard lk(mu);
      // The stretch after the last extension counts as well. Extensions at 2 s and 5 s of a 6 s
      // run leave gaps of 2, 3 and 1, so 3 is reported; a run without extensions reports its whole
      // length.
      r.longest_gap = std::max(r.longest_gap, std::chrono::duration<double>(Clock::now() - last).count());
    }
    r.ok = st.has_value() && job.TotalDocs() == n;
    if (!st) std::printf("run failed: %s\n", st.error().Text().c_str());
    r.per_second = n / r.seconds;
    r.rss_growth_kib = peak - base;
    return r;
  }
};

}  // namespace

int main() {
  if (!std::getenv("NTA_TEST_S3") || !std::getenv("NTA_TEST_REDIS")) {
    std::printf("NTA_TEST_S3 and NTA_TEST_REDIS are needed (scripts/services start DIR; source DIR/env)\n");
    return 0;
  }
  // Line-buffered: a run stopped by a time limit still leaves the figures of its finished steps.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  log::SetLevel(log::Level::warn);
  int large = std::getenv("NTA_BENCH_OBJECTS") ? std::atoi(std::getenv("NTA_BENCH_OBJECTS")) : 20000;
  nta::standins::StandIn standin;
  if (auto started = standin.Start("elasticsearch.py"); !started) {
    std::printf("%s\n", started.error().Text().c_str());
    return 1;
  }
  Bench b;
  config::Config cfg = config::BlankConfig();
  // The same id goes into the configuration, the archive context and Fill's bucket names, so that
  // the job looks where Fill wrote.
  cfg.UniqueApplicationId = b.app;
  b.os.Type = "s3";
  b.os.Region = "us-east-1";
  b.os.AccessKeyID = "testing";
  b.os.SecretAccessKey = "testing";
  b.os.Endpoint = std::getenv("NTA_TEST_S3");
  b.os.S3ForcePathStyle = true;
  b.os.PrefixEnabled = false;
  b.os.Enabled = true;
  cfg.Backends.ObjectStorage = b.os;
  cfg.Backends.ES.Host = "http://127.0.0.1:" + std::to_string(standin.Port());
  auto [m, st] = configmanager::ConfigManager::WithStore(cfg, std::make_shared<kv::NoopKVStore>());
  b.manager = m;
  b.metrics->Init(b.registry, "bench");
  b.archive = *backends::objectstorage::NewContext(b.app, b.os);
  b.es = *backends::elasticsearch::ESIngestionContext::NewContext("bench", cfg.Backends.ES);

  const types::ID org("org_Bench");
  struct Step {
    const char* what;
    int n;
    int workers;
  };
  // The order matters: the summary at the end picks results by index. With the default of 20000
  // the steps hold 2000, 5000 and 20000 objects.
  const Step steps[] = {{"one worker", large / 10, 1}, {"ten workers", large / 4, 10}, {"ten workers", large, 10}};
  std::vector<RunFigures> results;
  for (const auto& s : steps) {
    // A new region for every step keeps the objects of earlier steps out of this one's document
    // count.
    types::ID region(types::NewUUID().String());
    auto t0 = Clock::now();
    if (!b.Fill(org, region, s.n)) {
      std::printf("filling the archive failed\n");
      return 1;
    }
    std::printf("wrote %d objects in %.1f s\n", s.n, std::chrono::duration<double>(Clock::now() - t0).count());
    // A failed run is marked in its line and the remaining steps still go ahead, so read the
    // summary ratios together with those marks.
    RunFigures r = b.Run(org, region, s.n, s.workers);
    std::printf("%-12s %6d objects: %.1f s, %.0f objects/s, RSS growth %ld KiB, %d lock extensions, longest gap %.2f s%s\n",
                s.what, s.n, r.seconds, r.per_second, r.rss_growth_kib, r.extensions, r.longest_gap,
                r.ok ? "" : " (FAILED)");
    results.push_back(r);
  }
  // Compares rates, not times, since the steps differ in size: 2000 objects in 20 s against 20000
  // in 40 s is 100/s against 500/s, or 5.00x.
  std::printf("speed-up ten/one workers: %.2fx (target >= 4x)\n", results[2].per_second / results[0].per_second);
  // Both runs use ten workers, so only the object count differs. 60000 KiB over 50000 KiB prints
  // 1.20x; a baseline without growth prints 0.00x instead of dividing by zero.
  std::printf("RSS growth %d / %d objects: %.2fx (target <= 1.2x)\n", large, large / 4,
              results[1].rss_growth_kib > 0 ? double(results[2].rss_growth_kib) / results[1].rss_growth_kib : 0.0);
  return 0;
}
