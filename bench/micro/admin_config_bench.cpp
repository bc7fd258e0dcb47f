// GET /admin/config against GET /health on the same listener, in the same run: 64
// keep-alive clients (threads with one loopback socket each) send a fixed number of
// requests per round; rounds alternate between the two routes and the median ratio of
// admin/health throughput is the figure (target: at least 0.5, the read lock being held
// only for the masked copy). A third route, /health on the worker pool, shows how much
// of the gap is the hand-off from the I/O threads to the handler threads.
//
//   build/bench/admin_config_bench [CLIENTS=64] [REQUESTS_PER_CLIENT=500] [ROUNDS=3]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "admin/admin.h"
#include "auth/basic_auth.h"
#include "auth/lib.h"
#include "kv/local.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "requestvalues/requestvalues.h"

using namespace nta;

namespace {

// One keep-alive connection; false on any failure or non-200 answer.
bool Load(uint16_t port, const std::string& request, int count) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return false;
  }
  std::string buf;
  char chunk[65536];
  bool ok = true;
  for (int i = 0; i < count && ok; ++i) {
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      ok = false;
      break;
    }
    size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        ok = false;
        break;
      }
      buf.append(chunk, static_cast<size_t>(n));
    }
    if (!ok) break;
    ok = buf.compare(0, 12, "HTTP/1.1 200") == 0;
    size_t cl = buf.find("Content-Length: ");
    if (cl == std::string::npos || cl > head_end) cl = buf.find("content-length: ");
    size_t length = cl != std::string::npos && cl < head_end ? std::strtoul(buf.c_str() + cl + 16, nullptr, 10) : 0;
    size_t total = head_end + 4 + length;
    while (buf.size() < total) {
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        ok = false;
        break;
      }
      buf.append(chunk, static_cast<size_t>(n));
    }
    if (ok) buf.erase(0, total);
  }
  close(fd);
  return ok;
}

// Requests per second of `clients` connections sending `per_client` requests each.
double Round(uint16_t port, const std::string& request, int clients, int per_client, int* failures) {
  std::latch ready(clients + 1);
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      ready.arrive_and_wait();
      if (!Load(port, request, per_client)) failed.fetch_add(1);
    });
  }
  ready.arrive_and_wait();
  auto t0 = std::chrono::steady_clock::now();
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  *failures += failed.load();
  return clients * per_client / secs;
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 64;
  const int per_client = argc > 2 ? std::atoi(argv[2]) : 500;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;

  char tmpl[] = "/tmp/nta-admin-bench-XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  auto store = kv::InitLocalKVStore((dir / "kv").string());
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().Text().c_str());
    return 1;
  }
  config::Config cfg = config::BlankConfig();
  cfg.Tessary.Token = "token";
  cfg.Database.Password = "password";
  auto [manager, st] = configmanager::ConfigManager::WithStore(cfg, *store, {});
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    return 1;
  }

  task::TaskGroup tasks;
  admin::Deps deps;
  deps.tasks = &tasks;
  auto router = std::make_shared<http::Router>();
  // As on the listener: /health inline, then the authentication middleware and the group.
  router->Handle("GET", "/health", [](http::RequestContext& c) { c.JSON(200, {{"message", "ok"}}); },
                 {.non_blocking = true});
  // The same answer on the worker pool: what the hand-off alone costs, for reading the ratio.
  router->Handle("GET", "/health-pool", [](http::RequestContext& c) { c.JSON(200, {{"message", "ok"}}); });
  std::shared_ptr<const auth::AuthController> controller =
      std::make_shared<auth::BasicAuthAuthController>("admin", "pw");
  router->Use([controller](http::RequestContext& c) {
    requestvalues::SetAccessToken(c, c.Header("Authorization"));
    requestvalues::SetAuthController(c, controller);
    c.Next();
  });
  admin::RegisterAdminHandler(*router, manager, deps);

  http::ServerOptions options;
  options.host = "127.0.0.1";
  options.port = "0";
  http::Server server(options, router);
  if (auto started = server.Start(); !started) {
    std::fprintf(stderr, "%s\n", started.error().Text().c_str());
    return 1;
  }
  const uint16_t port = server.Port();
  const std::string auth = auth::BasicAuthorization("admin", "pw");
  const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + auth + "\r\n\r\n";
  const std::string pooled = "GET /health-pool HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string config = "GET /admin/config HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + auth + "\r\n\r\n";

  int failures = 0;
  Round(port, health, clients, per_client / 5 + 1, &failures);  // warm-up
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    double h = Round(port, health, clients, per_client, &failures);
    double p = Round(port, pooled, clients, per_client, &failures);
    double a = Round(port, config, clients, per_client, &failures);
    ratios.push_back(a / h);
    std::printf(
        "round %d: GET /health %.0f req/s, the same on the worker pool %.0f req/s (%.2f), GET /admin/config %.0f "
        "req/s, ratio %.2f\n",
        r + 1, h, p, p / h, a, a / h);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("%d clients x %d requests, %d rounds: median ratio %.2f (target >= 0.5), failed clients %d\n", clients,
              per_client, rounds, ratios[ratios.size() / 2], failures);
  server.Stop();
  server.Wait();
  tasks.Stop();
  manager.Close();
  std::filesystem::remove_all(dir);
  return failures == 0 ? 0 : 1;
}
