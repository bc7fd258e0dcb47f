// The autogrouping job: writes the archived fact set of every host of a region into a
// private temporary directory, runs the clustering script over it and stores the groups
// it prints (key-value store "current-autogroups.json", and a dated copy in the archive).
//
// Runs serialise on one lock per process; a run waits for it only until its own
// deadline. The script runs without a shell in a process group of its own, which is
// killed and reaped when the deadline passes; its output is bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "configmanager/manager.h"
#include "graphql/graph/resolver.h"
#include "jobs/metrics/metrics.h"
#include "kv/kv.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "types/ids.h"

namespace nta::jobs::autogrouping {

using types::ID;

inline constexpr std::string_view kJobName = "autogrouping";
inline constexpr std::string_view kGroupsKey = "current-autogroups.json";
inline constexpr std::string_view kDefaultJobDirectory = "/etc/data/jobs";
inline constexpr std::string_view kScript = "node_clustering/main.py";
inline constexpr std::chrono::minutes kRunTimeout{30};
inline constexpr std::chrono::seconds kArchiveTimeout{60};
inline constexpr size_t kMaxScriptOutput = 64u << 20;
inline constexpr size_t kMaxLoggedStderr = 64u << 10;
// Pages of hosts one run reads at most (100 hosts a page).
inline constexpr int kMaxPages = 1000000;

// The job directory: NTA_JOB_DIRECTORY, or kDefaultJobDirectory when empty or unset.
std::string JobDirectoryFromEnvironment();

// The one lock all runs of a process take.
struct RunLock {
  std::timed_mutex mu;
};

struct Deps {
  configmanager::ConfigManager manager;
  std::shared_ptr<graphql::graph::QueryResolver> resolver;
  std::shared_ptr<kv::KVStore> kv;
  // Stores `value` under `name` in the archive of the organization and region.
  std::function<Status(const Context&, const ID& org, const ID& region, const std::string& name,
                       const std::string& value)>
      archive_put;
  std::shared_ptr<metrics::JobMetrics> metrics;
  std::shared_ptr<RunLock> lock;
  std::string job_directory = std::string(kDefaultJobDirectory);
  std::string python = "python3";
  // Where the fact directory is made.
  std::string tmp_root = "/tmp";
  std::chrono::nanoseconds timeout = kRunTimeout;
};

Status AutogroupingGenerationJob(const Context& ctx, const ID& org, const ID& region, const Deps& deps);

// A certname usable as a file name of the fact directory (no "/", no NUL, not "." or "..").
bool SafeCertname(std::string_view certname);

// The output of one child process run without a shell.
struct ScriptResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 when killed or not started
};
// Runs argv[0] (searched in PATH) with the arguments in a process group of its own,
// stdin from /dev/null. Fails when it cannot start, exits non-zero, prints more than
// `max_out` bytes, or `ctx` ends first (the group is then killed and reaped). The
// collected output comes back in `result` on every path.
Status RunScript(const Context& ctx, const std::vector<std::string>& argv, size_t max_out, size_t max_err,
                 ScriptResult& result);

}  // namespace nta::jobs::autogrouping
