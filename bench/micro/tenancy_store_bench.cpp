// Tenancy store reads against pgbench running the same statements.
//
// A database of its own (dropped at the end) holds 100 organizations of 25 regions each
// (2,500 regions). GetRegions (one page and the count, in a transaction rolled back),
// GetRegion (one statement on a pooled connection) and CheckRegionInOrg (the count, in
// a transaction rolled back) run on 16 threads through one pool of 16 connections. In
// the same run pgbench -M extended -c 16 runs custom scripts of the same statements
// (between two runs of the store's operation, whose figures are averaged);
// the summary compares transactions per second and the client CPU (getrusage: this
// process for the store, the pgbench child for pgbench) per transaction. Targets, for
// the listing and the check: ratio of transactions/s >= 0.85, ratio of CPU per
// transaction <= 1.5.
//
// Needs NTA_TEST_PG_URL (postgres://user@host:port/db of a running server) and pgbench.
// NTA_BENCH_SECONDS sets each measurement's length (default 10).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "clients/postgres/postgres.h"
#include "database/model/regions.h"
#include "database/model/store.h"

extern char** environ;

namespace {

using namespace nta;
using namespace std::chrono_literals;
namespace model = database::model;

constexpr int kOrgs = 100;
constexpr int kRegionsPerOrg = 25;
constexpr int kThreads = 16;

std::string OrgID(int i) { return std::to_string(1000 + i); }
std::string RegionID(int org, int r) { return std::to_string((1000 + org) * 100 + r); }

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double CpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return Seconds(ru.ru_utime) + Seconds(ru.ru_stime);
}

// The URL with its database replaced.
std::string WithDatabase(const std::string& url, const std::string& db) {
  auto slash = url.rfind('/');
  auto query = url.find('?', slash);
  return url.substr(0, slash + 1) + db + (query == std::string::npos ? "" : url.substr(query));
}

struct Measure {
  double tps = 0;
  double cpu_us_per_tx = 0;
};
using Results = std::map<std::string, Measure>;

template <typename Op>
void RunStore(benchmark::State& state, Results& results, const std::string& name, const Op& op) {
  double cpu0 = 0;
  if (state.thread_index() == 0) cpu0 = CpuSeconds();
  const auto ctx = Context::Background();
  int i = state.thread_index() * 7;
  for (auto _ : state) {
    if (auto err = op(ctx, i++)) {
      state.SkipWithError(err->c_str());
      break;
    }
  }
  // The loop ends for all threads together, so thread 0 sees the CPU of every thread.
  if (state.thread_index() == 0) {
    const double ops = static_cast<double>(state.iterations()) * state.threads();
    const double cpu_us = (CpuSeconds() - cpu0) * 1e6 / ops;
    state.counters["cpu_us_per_tx"] = cpu_us;
    results[name].cpu_us_per_tx = cpu_us;
  }
  state.counters["tps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The number that follows label in text.
std::optional<double> NumberAfter(const std::string& text, std::string_view label) {
  auto at = text.find(label);
  if (at == std::string::npos) return std::nullopt;
  const char* start = text.c_str() + at + label.size();
  char* end = nullptr;
  double v = std::strtod(start, &end);
  if (end == start) return std::nullopt;
  return v;
}

// Runs pgbench with one script; the CPU it used comes from wait4.
std::optional<Measure> RunPgbench(const std::string& url, const std::string& script, int seconds, std::string* why) {
  const std::string path = fmt::format("/tmp/nta-tenancy-bench-{}.sql", ::getpid());
  const std::string out_path = path + ".out";
  std::ofstream(path) << script;
  std::vector<std::string> args = {"pgbench", "-n",
                                   "-M",      "extended",
                                   "-c",      std::to_string(kThreads),
                                   "-j",      std::to_string(kThreads),
                                   "-T",      std::to_string(seconds),
                                   "-f",      path,
                                   url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "pgbench", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    std::filesystem::remove(path);
    *why = "pgbench could not be started";
    return std::nullopt;
  }
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  std::ifstream in(out_path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  std::filesystem::remove(out_path);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *why = "pgbench failed: " + text;
    return std::nullopt;
  }
  // "tps = 14612.3 (without initial connection time)"
  auto tps = NumberAfter(text, "tps = ");
  auto processed = NumberAfter(text, "number of transactions actually processed: ");
  if (!tps || !processed || *processed <= 0) {
    *why = "unexpected pgbench output: " + text;
    return std::nullopt;
  }
  return Measure{*tps, (Seconds(ru.ru_utime) + Seconds(ru.ru_stime)) * 1e6 / *processed};
}

// pgbench's scripts: the store's statements, with parameters bound as in extended mode.
const std::map<std::string, std::string>& PgbenchScripts() {
  static const auto* scripts = new std::map<std::string, std::string>{
      {"GetRegions",
       "\\set org random(1000, 1099)\n"
       "BEGIN;\n"
       "SELECT id, name, description, created FROM regions WHERE org = :org ORDER BY name ASC LIMIT 20 OFFSET 0;\n"
       "SELECT count(id) FROM regions WHERE org = :org;\n"
       "ROLLBACK;\n"},
      {"GetRegion",
       "\\set org random(1000, 1099)\n\\set r random(0, 24)\n\\set region :org * 100 + :r\n"
       "SELECT name, description, created FROM regions WHERE org = :org AND id = :region LIMIT 1;\n"},
      {"CheckRegionInOrg",
       "\\set org random(1000, 1099)\n\\set r random(0, 24)\n\\set region :org * 100 + :r\n"
       "BEGIN;\n"
       "SELECT count(id) FROM regions WHERE id = :region AND org = :org;\n"
       "ROLLBACK;\n"},
  };
  return *scripts;
}

// Keeps the store's rates as the runs are reported.
class Reporter : public benchmark::ConsoleReporter {
 public:
  explicit Reporter(Results& results) : results_(results) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      std::string name = r.benchmark_name();
      name = name.substr(0, name.find('/'));
      if (auto it = r.counters.find("tps"); it != r.counters.end()) results_[name].tps = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

 private:
  Results& results_;
};

int Bench(const std::string& url, int seconds) {
  auto ctx = Context::Background().WithTimeout(120s);
  auto pool = postgres::Pool::Open(ctx, {.conninfo = url, .max_conns = kThreads});
  if (!pool) {
    std::fprintf(stderr, "%s\n", pool.error().Text().c_str());
    return 1;
  }
  clients::postgres::PostgresClient client{*pool};
  model::TenancyStore store;
  if (auto st = store.Open(ctx, client); !st) {
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    return 1;
  }
  {
    auto c = client.Inner->Acquire(ctx);
    if (!c) return 1;
    auto seeded = c->Exec(ctx,
                          "INSERT INTO regions (id, name, description, created, org) "
                          "SELECT ((1000 + o) * 100 + r)::text, 'region ' || r, 'bench', 1704164645, "
                          "(1000 + o)::text FROM generate_series(0, 99) o, generate_series(0, 24) r");
    if (!seeded || *seeded != kOrgs * kRegionsPerOrg) {
      std::fprintf(stderr, "seeding failed\n");
      return 1;
    }
    (void)c->Exec(ctx, "ANALYZE regions");
  }

  Results results;
  auto reg = [&](const std::string& name, auto op) {
    benchmark::RegisterBenchmark(name.c_str(),
                                 [&results, name, op](benchmark::State& state) { RunStore(state, results, name, op); })
        ->Threads(kThreads)
        ->UseRealTime()
        ->MinTime(seconds)
        ->Unit(benchmark::kMicrosecond);
  };
  reg("GetRegions", [&](const Context& c, int i) -> std::optional<std::string> {
    auto page = model::GetRegions(c, client, types::ID(OrgID(i % kOrgs)), 0);
    if (!page) return page.error().Text();
    if (page->Items.size() != 20 || page->Info.TotalElements != kRegionsPerOrg) return "wrong page";
    return std::nullopt;
  });
  reg("GetRegion", [&](const Context& c, int i) -> std::optional<std::string> {
    const int org = i % kOrgs;
    auto r = model::GetRegion(c, client, types::ID(OrgID(org)), types::ID(RegionID(org, (i / kOrgs) % kRegionsPerOrg)));
    if (!r) return r.error().Text();
    return std::nullopt;
  });
  reg("CheckRegionInOrg", [&](const Context& c, int i) -> std::optional<std::string> {
    const int org = i % kOrgs;
    auto owned = model::CheckRegionInOrg(c, client, types::ID(OrgID(org)),
                                         types::ID(RegionID(org, (i / kOrgs) % kRegionsPerOrg)));
    if (!owned) return owned.error().Text();
    if (!*owned) return "region not found";
    return std::nullopt;
  });
  Reporter reporter(results);
  // The load of the machine drifts: each operation runs on the store, then on pgbench,
  // then on the store again, and the store's two runs are averaged.
  auto store_run = [&](const std::string& name) -> std::optional<Measure> {
    results.erase(name);
    benchmark::RunSpecifiedBenchmarks(&reporter, "^" + name + "/");
    auto it = results.find(name);
    if (it == results.end() || it->second.tps == 0) return std::nullopt;
    return it->second;
  };
  std::vector<std::string> lines;
  int missed = 0;
  for (const auto& [name, script] : PgbenchScripts()) {
    auto before = store_run(name);
    std::string why;
    auto pg = before ? RunPgbench(url, script, seconds, &why) : std::nullopt;
    auto after = pg ? store_run(name) : std::nullopt;
    if (!before || !pg || !after) {
      lines.push_back(fmt::format("{:<18} {}", name, before ? why : "the store's run failed"));
      ++missed;
      continue;
    }
    const Measure st{(before->tps + after->tps) / 2, (before->cpu_us_per_tx + after->cpu_us_per_tx) / 2};
    const double tps_ratio = st.tps / pg->tps;
    const double cpu_ratio = st.cpu_us_per_tx / pg->cpu_us_per_tx;
    lines.push_back(fmt::format("{:<18} {:>12.0f} {:>12.0f} {:>7.2f} {:>13.1f} {:>15.1f} {:>7.2f}", name, st.tps,
                                pg->tps, tps_ratio, st.cpu_us_per_tx, pg->cpu_us_per_tx, cpu_ratio));
    if (name != "GetRegion" && (tps_ratio < 0.85 || cpu_ratio > 1.5)) ++missed;
  }
  std::printf("\n%-18s %12s %12s %7s %13s %15s %7s\n", "operation", "store tx/s", "pgbench tx/s", "ratio",
              "store CPU us", "pgbench CPU us", "ratio");
  for (const auto& line : lines) std::printf("%s\n", line.c_str());
  std::printf("targets for GetRegions and CheckRegionInOrg (tx/s ratio >= 0.85, CPU ratio <= 1.5): %s\n",
              missed ? "missed" : "met");
  client.Inner->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* url_env = std::getenv("NTA_TEST_PG_URL");
  if (!url_env || !*url_env) {
    std::fprintf(stderr, "NTA_TEST_PG_URL is not set; start the test services\n");
    return 1;
  }
  const int seconds = std::getenv("NTA_BENCH_SECONDS") ? std::max(1, std::atoi(std::getenv("NTA_BENCH_SECONDS"))) : 10;
  const std::string db = fmt::format("nta_tenancy_bench_{}", ::getpid());
  auto ctx = Context::Background().WithTimeout(120s);
  auto admin = postgres::Pool::Open(ctx, {.conninfo = url_env, .max_conns = 1});
  if (!admin) {
    std::fprintf(stderr, "%s\n", admin.error().Text().c_str());
    return 1;
  }
  auto exec = [&](const std::string& sql) {
    auto c = (*admin)->Acquire(ctx);
    return c && c->Exec(ctx, sql);
  };
  if (!exec("CREATE DATABASE " + db)) {
    std::fprintf(stderr, "could not create the bench database\n");
    return 1;
  }
  const int rc = Bench(WithDatabase(url_env, db), seconds);
  exec("DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
  return rc;
}
