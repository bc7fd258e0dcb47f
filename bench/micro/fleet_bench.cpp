// Fleet simulator load: 7000 nodes with the period shortened to 7 s (1000 uploads a
// second) queue through a real forwarder into an in-process upstream for 60 s.
//
// Run it on one core from the source tree (the fact profiles are read from there):
//   taskset -c 0 build/bench/fleet_bench [seconds=60] [nodes=7000] [period_s=7]
// It prints the largest fire-time lag (target <= 1 s), the process CPU per simulated
// upload against the CPU per document of the forwarder alone (QueueData and the post
// loop on the same fact sets, measured first in the same run; target <= 1.5x), the RSS
// and the thread count. Exit status 1 when a target is missed.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "backends/nta/nta.h"
#include "cmd/dev/fleet.h"
#include "kv/noop.h"
#include "platform/http/server.h"
#include "platform/log/log.h"
#include "factprofiles/facts.h"
#include "utils/gzip.h"

namespace {

using namespace nta;
namespace fs = std::filesystem;

double CPUSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

std::string StatusField(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return line.substr(key.size() + 1);
  }
  return "?";
}

configmanager::ConfigManager Manager(const std::string& address, const std::string& queue, int workers) {
  config::Config cfg = config::BlankConfig();
  cfg.Backends.NTA.Address = address;
  cfg.Backends.NTA.QueuePath = queue;
  cfg.Backends.NTA.QueueWorkers = workers;
  cfg.Backends.NTA.UseSystemCAs = true;
  return configmanager::ConfigManager::WithStore(cfg, std::make_shared<kv::NoopKVStore>()).first;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int nodes = argc > 2 ? std::atoi(argv[2]) : 7000;
  const double period_s = argc > 3 ? std::atof(argv[3]) : 7.0;
  log::SetLevel(log::Level::warn);
  factprofiles::InitProfiles();
  if (factprofiles::Profiles().empty()) {
    std::fprintf(stderr, "run from the source tree: no fact profiles found\n");
    return 2;
  }

  auto router = std::make_shared<http::Router>();
  router->POST("/qmx/cmd/v1", [](http::RequestContext& c) {
    auto body = utils::Gunzip(c.Body());
    c.JSON(body ? 404 : 406, {{"message", "ok"}});
  });
  http::ServerOptions opts;
  opts.host = "127.0.0.1";
  opts.port = "0";
  http::Server server(opts, router);
  if (!server.Start()) {
    std::fprintf(stderr, "upstream did not start\n");
    return 2;
  }
  char tmpl[] = "/tmp/nta-fleetbench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 2;
  const std::string queue = std::string(tmpl) + "/queue";
  auto fwd = backends::nta::NTAContext::NewContext(
      Manager("http://127.0.0.1:" + std::to_string(server.Port()), queue, 4));
  if (!fwd) {
    std::fprintf(stderr, "%s\n", fwd.error().Text().c_str());
    return 2;
  }
  auto& forwarder = **fwd;
  const auto wait = [&](uint64_t n) {
    return forwarder.WaitForSuccesses(Context::Background().WithTimeout(std::chrono::seconds(120)), n);
  };

  // The forwarder alone: the same kind of fact sets, encoded once, queued in batches that
  // fit its channel and posted.
  std::vector<std::pair<std::string, std::string>> docs;
  time::Time t0 = time::Time::Now();
  for (int i = 0; i < nodes; ++i) {
    std::string certname = cmd::dev::NewNodeCertname();
    auto facts = factprofiles::RandomFactSet(certname, t0);
    docs.emplace_back(certname, json::Encode(*facts, {.escape_html = true}) + "\n");
  }
  double cpu0 = CPUSeconds();
  uint64_t sent = 0;
  for (size_t i = 0; i < docs.size(); ++i) {
    if (!forwarder.QueueData(docs[i].first, "fact", "5", t0, docs[i].second)) {
      std::fprintf(stderr, "baseline QueueData failed\n");
      return 2;
    }
    ++sent;
    if (sent % 500 == 0 && !wait(sent)) return 2;
  }
  if (!wait(sent)) return 2;
  const double forwarder_cpu = (CPUSeconds() - cpu0) / static_cast<double>(sent);

  // The fleet over the same forwarder.
  cmd::dev::FleetOptions options;
  options.nodes = nodes;
  options.period = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(period_s));
  options.status_interval = std::chrono::seconds(10);
  auto fleet = cmd::dev::Fleet::New(
      options,
      [&](const std::string& certname, const std::string& doc_type, const std::string& version,
          const time::Time& producer, std::string_view bytes) {
        return forwarder.QueueData(certname, doc_type, version, producer, bytes);
      },
      // Counted from a start just ahead, so that making 7000 fact sets before the loop
      // runs is not mistaken for timer lag.
      time::Time::Now().Add(std::chrono::seconds(2)));
  if (!fleet) {
    std::fprintf(stderr, "%s\n", fleet.error().Text().c_str());
    return 2;
  }
  const uint64_t before = forwarder.Successes();
  double cpu1 = CPUSeconds();
  Context ctx = Context::Background().WithCancel();
  std::string threads, rss;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds) + std::chrono::seconds(1));
    threads = StatusField("Threads");
    rss = StatusField("VmRSS");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ctx.Cancel();
  });
  (*fleet)->Run(ctx);
  stopper.join();
  const uint64_t uploads = (*fleet)->Uploaded();
  wait(before + uploads);
  const double fleet_cpu = (CPUSeconds() - cpu1) / static_cast<double>(std::max<uint64_t>(uploads, 1));
  const double lag = std::chrono::duration<double>((*fleet)->MaxLag()).count();

  std::printf("nodes %d, period %.1f s, run %d s\n", nodes, period_s, seconds);
  std::printf("uploads %llu (queue refusals %llu), %.0f/s\n", static_cast<unsigned long long>(uploads),
              static_cast<unsigned long long>((*fleet)->Failed()), static_cast<double>(uploads) / seconds);
  std::printf("max fire-time lag %.3f s (target <= 1 s)\n", lag);
  std::printf("CPU per upload: fleet %.1f us, forwarder alone %.1f us, ratio %.2f (target <= 1.5)\n",
              fleet_cpu * 1e6, forwarder_cpu * 1e6, fleet_cpu / forwarder_cpu);
  std::printf("threads %s, RSS %s\n", threads.c_str(), rss.c_str());
  fwd->reset();
  server.Stop();
  fs::remove_all(tmpl);
  return lag <= 1.0 && fleet_cpu <= 1.5 * forwarder_cpu ? 0 : 1;
}
