// Cloner indexing rate against the Elasticsearch stand-in, beside the stand-in's own
// write rate: a tight client posting the very same documents (captured from a dry run of
// the cloner) with the same concurrency. Target: cloner >= 0.7 x tight client.
//
//   NTA_SOURCE_DIR=. build/bench/clone_bench [files=200] [n=10] [threads=10]
// Exit status 1 when the target is missed.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "backends/elasticsearch/elasticsearch.h"
#include "backends/file/file.h"
#include "clients/elasticsearch/client.h"
#include "cmd/dev/clone.h"
#include "cmd/dev/progress.h"
#include "platform/http/client/client.h"
#include "platform/log/log.h"
#include "testing/standin.h"

extern char** environ;

namespace {

using namespace nta;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Stands in for a real backend during the dry run: it sends nothing and keeps a copy of each
// request, whose RawData the tight client later posts as it is.
class Capture : public backends::DataBackend {
 public:
  std::string Name() const override { return "capture"; }
  // The lock is needed because the cloner is given several threads and the vector may be appended
  // to from more than one. The empty Status reports success, so the dry run carries on to the end.
  Status UploadData(const Context&, const backends::DataUploadRequest& r, const config::FilterSet&) override {
    std::lock_guard lock(mu);
    requests.push_back(r);
    return {};
  }
  std::mutex mu;
  std::vector<backends::DataUploadRequest> requests;
};

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 200;
  const int n = argc > 2 ? std::atoi(argv[2]) : 10;
  const int threads = argc > 3 ? std::atoi(argv[3]) : 10;
  log::SetLevel(log::Level::warn);
  nta::standins::StandIn standin;
  if (auto started = standin.Start("elasticsearch.py"); !started) {
    std::fprintf(stderr, "%s\n", started.error().Text().c_str());
    // Status 2 means the set-up failed, which keeps it apart from 1 for a missed target.
    return 2;
  }
  const fs::path work = standin.Dir();
  auto finish = [&](int code) {
    standin.Stop();
    return code;
  };
  const std::string url = standin.URL();

  // Dumps as the file backend names them: one node per file, a few hundred bytes each.
  const fs::path data = work / "data";
  fs::create_directories(data);
  for (int i = 0; i < files; ++i) {
    backends::DataUploadRequest r;
    r.Certname = fmt::format("node{:04}", i);
    r.DocType = "fact";
    r.Version = "5";
    // One second apart per file, so node0003 is dated 1700000003.
    r.ProducerTimestamp = time::Time::FromUnix(1700000000 + i);
    json::Value values = json::Value::object();
    for (int k = 0; k < 20; ++k) values[fmt::format("fact{:02}", k)] = fmt::format("value {} of {}", k, i);
    // The stream is a temporary closed at the end of the statement, so each dump is complete
    // before a cloner reads the directory.
    std::ofstream(data / backends::file::FileBackendName(1700000000, r))
        << json::Encode(json::Value{{"certname", r.Certname},
                         {"producer_timestamp", r.ProducerTimestamp.FormatSeconds()},
                         {"values", values}});
  }
  // Taken once and handed to the dry run and to every timed round, so that all of them work from
  // the same moment.
  const int64_t start = time::Time::Now().Unix();
  cmd::dev::CloneOptions options{.data_dir = data.string(), .n = n, .m = 1, .threads = threads};
  auto no_bar = [](int64_t total) { return cmd::dev::ProgressBar(total, -1, false); };

  // The documents the cloner sends, for the tight client.
  Capture capture;
  std::ostringstream sink;
  // Uses the same options and start as the timed cloners but the capturing target, which is what
  // makes the captured documents match theirs.
  cmd::dev::Cloner dry(options, cmd::dev::CloneTarget{capture, {}, {}, {}}, start, sink);
  if (!dry.Run(no_bar)) return finish(2);

  config::ESBackendConfig cfg;
  cfg.Host = url;
  cfg.MaxFieldLimit = 10000;
  auto backend = backends::elasticsearch::ESIngestionContext::NewContext("nta_clone_bench", cfg);
  if (!backend) return finish(2);
  // The index exists before either run.
  if (!(*backend)->Upload(capture.requests.front(), nullptr, nullptr)) return finish(2);

  // The number the dry run really produced. Both rates divide by it, so they compare like with
  // like.
  const size_t total = capture.requests.size();
  // Shared by the workers, hence atomic, and never reset: one failed post in any round shows in
  // the final status.
  std::atomic<size_t> failed{0};
  // Posts every captured document once and returns documents per second, with nothing but the HTTP
  // client in the way.
  auto tight_round = [&] {
    std::atomic<size_t> next{0};
    auto t0 = Clock::now();
    std::vector<std::jthread> pool;
    for (int w = 0; w < threads; ++w) {
      pool.emplace_back([&] {
        // Each worker makes its own client, so the threads do not share one.
        http::Client client(http::ClientOptions{.timeout = std::chrono::seconds(60)});
        // fetch_add hands every index to exactly one worker. With 2000 documents the indices 0 to
        // 1999 are each posted once, and a worker stops when it draws 2000 or more.
        for (size_t i; (i = next.fetch_add(1)) < total;) {
          const auto& r = capture.requests[i];
          http::Request req;
          req.method = "POST";
          req.url = url + clients::elasticsearch::Path(
                              {"fact", "_doc", backends::elasticsearch::generateID(r.Certname, r.ProducerTimestamp)});
          req.path_as_is = true;
          req.body = r.RawData;
          req.headers.emplace_back("Content-Type", "application/json");
          auto resp = client.Do(Context::Background(), req);
          // Elasticsearch answers 201 for a new document and 200 for one that replaces another
          // with the same id. Later rounds repeat the ids, so both count as success.
          if (!resp || (resp->status != 200 && resp->status != 201)) ++failed;
        }
      });
    }
    pool.clear();  // joins
    // The clock is read after the join, so the time includes the slowest worker's last post: 2000
    // documents in 0.5 s is 4000 docs/s.
    return static_cast<double>(total) / std::chrono::duration<double>(Clock::now() - t0).count();
  };
  uint64_t clone_errors = 0;
  auto clone_round = [&] {
    std::ostringstream out;
    // A new cloner for each round, made before the clock starts. Its error count covers that round
    // alone, which is why the counts are added up outside.
    cmd::dev::Cloner cloner(options, cmd::dev::CloneTarget{**backend, {}, {}, {}}, start, out);
    auto t1 = Clock::now();
    cloner.Run(no_bar);
    clone_errors += cloner.Errors();
    return static_cast<double>(total) / std::chrono::duration<double>(Clock::now() - t1).count();
  };
  // Alternating rounds, medians: the machine's other load shifts both alike.
  constexpr int kRounds = 5;
  std::vector<double> tights, clones;
  for (int r = 0; r < kRounds; ++r) {
    tights.push_back(tight_round());
    clones.push_back(clone_round());
  }
  std::sort(tights.begin(), tights.end());
  std::sort(clones.begin(), clones.end());
  // With five sorted rounds, index 2 has two values on either side. The lists are sorted
  // separately, so the two medians need not come from the same round.
  const double tight = tights[kRounds / 2], cloned = clones[kRounds / 2];

  std::printf("documents %zu (%d files x n=%d), %d threads\n", total, files, n, threads);
  std::printf("median of %d rounds: tight client %.0f docs/s (%zu failed), cloner %.0f docs/s (%llu errors), "
              "ratio %.2f (target >= 0.7)\n",
              kRounds, tight, failed.load(), cloned, static_cast<unsigned long long>(clone_errors), cloned / tight);
  // A fast enough cloner still fails if any post or clone had an error. With a tight rate of 4000
  // docs/s, 3000 passes and 2700 does not.
  return finish(cloned >= 0.7 * tight && failed == 0 && clone_errors == 0 ? 0 : 1);
}
